/*
 * Supplies the shell script that swaps an installed bundle for a staged one, and the argument list
 * that runs it with the paths passed as separate parameters.
 */
#include "Vistrel/shell/WaitingBuildInstaller.h"

namespace vistrel {

// The script polls every 0.2 s: up to 600 times (about 120 s) for the process, exiting without a
// swap or launch if it still runs, then up to 150 times (about 30 s) for companions, after which
// it goes on regardless. Copying to "$target.updating" first means a failed copy leaves the
// installed bundle untouched.
const std::string& waitingBuildReplacementScript() {
    static const std::string script = R"SCRIPT(pid=$1
staged=$2
target=$3
executable=$4
# Every byte of the path as an escape, so that any character (a newline
# too) matches only itself within one argument of a command line.
pattern=$(printf '%s/Contents/' "$target" | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g')
companions_running() {
  # The pattern reaches grep on its standard input, so grep's own command
  # line never matches it.
  for match in $(printf '%s\n' "$pattern" | LC_ALL=C grep -alzP -f - /proc/[0-9]*/cmdline 2>/dev/null); do
    [ "$match" = "/proc/$$/cmdline" ] || return 0
  done
  return 1
}
i=0
while [ "$i" -lt 600 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.2
  i=$((i + 1))
done
if kill -0 "$pid" 2>/dev/null; then
  exit 1
fi
i=0
while [ "$i" -lt 150 ] && companions_running; do
  sleep 0.2
  i=$((i + 1))
done
rm -rf -- "$target.updating" "$target.previous"
swapped=0
# A staged link is refused: copied as it is, the installed application would
# be whatever its destination holds from then on.
if [ ! -L "$staged" ] && [ -d "$staged" ] && cp -R -- "$staged" "$target.updating"; then
  aside=ok
  if [ -d "$target" ]; then
    mv -T -- "$target" "$target.previous" || aside=failed
  fi
  if [ "$aside" = ok ] && mv -T -- "$target.updating" "$target"; then
    swapped=1
  fi
fi
if [ "$swapped" = 1 ]; then
  rm -rf -- "$target.previous" "$staged"
else
  if [ ! -d "$target" ] && [ -d "$target.previous" ]; then
    mv -T -- "$target.previous" "$target"
  fi
  rm -rf -- "$target.updating"
fi
"$target/$executable" </dev/null >/dev/null 2>&1 &
exit 0
)SCRIPT";
    return script;
}

// With "-c", the word after the script becomes $0, so the pid lands in $1 and the executable in
// $4. Dropping the name would shift them all by one.
std::vector<std::string> waitingBuildScriptArguments(pid_t pid, const std::string& staged, const std::string& target,
                                                     const std::string& executableInBundle) {
    return {"-c", waitingBuildReplacementScript(), "vistrel-update", std::to_string(pid), staged, target, executableInBundle};
}

}  // namespace vistrel
