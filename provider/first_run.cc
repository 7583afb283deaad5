#include "provider/first_run.h"

namespace tarvelnost {

Error continueAfterLogin(commandContext&, SetupScope) { return {}; }

}  // namespace tarvelnost
