// The build's settings of the kit, the only unit that reads them. It holds
// nothing else: a program built with other settings links its own copy of
// this unit, and the library's copy is then never taken from the archive.
#include "CorvaneBetaKit/core/BetaConfiguration.h"

#ifndef CORVANE_BETA_SITE
#define CORVANE_BETA_SITE "https://beta.corvane.invalid"
#endif
#ifndef CORVANE_BETA_FEEDBACK_ADDRESS
#define CORVANE_BETA_FEEDBACK_ADDRESS "beta@corvane.invalid"
#endif
#ifndef CORVANE_UPDATE_PUBLIC_KEY
#define CORVANE_UPDATE_PUBLIC_KEY ""
#endif

namespace corvane {

std::string betaMakerSite() { return CORVANE_BETA_SITE; }
std::string betaFeedbackAddress() { return CORVANE_BETA_FEEDBACK_ADDRESS; }
std::string betaUpdatePublicKey() { return CORVANE_UPDATE_PUBLIC_KEY; }

}  // namespace corvane
