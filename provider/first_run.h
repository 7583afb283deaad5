// The first-run setup that a successful login runs on into: the
// subscription, then (unless only the subscription is wanted) the system
// service and the console address.
#ifndef TARVELNOST_PROVIDER_FIRST_RUN_H_
#define TARVELNOST_PROVIDER_FIRST_RUN_H_

#include "app/context.h"
#include "util/error.h"

namespace tarvelnost {

// How far the setup after a login goes (`login -no-start` stops after the
// subscription).
enum class SetupScope { full, subscriptionOnly };

// Continues a login whose account is already saved; its result is the
// result of `login`.
Error continueAfterLogin(commandContext& ctx, SetupScope scope);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_FIRST_RUN_H_
