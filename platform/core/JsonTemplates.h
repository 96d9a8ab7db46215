#pragma once
// The JSON library's value type, parsers and printer are instantiated once, in
// JsonTemplates.cpp (platform_core), instead of in every unit that builds,
// reads or prints a value: under the sanitizers their copies were about a
// sixth of a build's object code and a tenth of a JSON-heavy unit's compile
// time. Every unit sees the declarations through the precompiled header; a
// unit compiled without it instantiates what it uses itself, which is equally
// correct.
// The parser and lexer are listed for the two inputs the project parses:
// character pointers (also std::string_view) and std::string.
#include <nlohmann/json.hpp>

#include <string>

#define VISTREL_JSON_TEMPLATES(X)                                                                    \
    X(class nlohmann::basic_json<>)                                                                  \
    X(class nlohmann::detail::serializer<nlohmann::json>)                                            \
    X(class nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                                   \
    X(class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)                          \
    X(class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>) \
    X(class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>)  \
    X(class nlohmann::detail::parser<nlohmann::json,                                                 \
                                     nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
    X(class nlohmann::detail::lexer<nlohmann::json,                                                  \
                                    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>)

#define VISTREL_JSON_EXTERN_TEMPLATE(...) extern template __VA_ARGS__;
VISTREL_JSON_TEMPLATES(VISTREL_JSON_EXTERN_TEMPLATE)
#undef VISTREL_JSON_EXTERN_TEMPLATE
