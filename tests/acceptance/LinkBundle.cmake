# cmake -DFROM=<bundle> -DTO=<bundle> -DKEEP=<relative path> -P LinkBundle.cmake
# Makes TO the same bundle as FROM, every file a hard link to FROM's (a copy
# across file systems), except KEEP, which TO builds itself. Links are made
# again on every run: a program relinked in FROM is a new file there.
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${FROM}" "${FROM}/*")
foreach(entry IN LISTS entries)
  if(entry STREQUAL KEEP)
    continue()
  endif()
  get_filename_component(folder "${TO}/${entry}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(REMOVE "${TO}/${entry}")
  file(CREATE_LINK "${FROM}/${entry}" "${TO}/${entry}" COPY_ON_ERROR)
endforeach()
