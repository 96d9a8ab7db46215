// The one instantiation of what JsonTemplates.h declares extern (the language
// allows a definition after the declaration in the same unit).
#include "platform/core/JsonTemplates.h"

#define VISTREL_JSON_INSTANTIATE(...) template __VA_ARGS__;
VISTREL_JSON_TEMPLATES(VISTREL_JSON_INSTANTIATE)
#undef VISTREL_JSON_INSTANTIATE
