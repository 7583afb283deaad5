// What the commands read of the panel's replies: the account token of a
// login, and the token, link and plan of the subscription record.
#ifndef TARVELNOST_PROVIDER_PANEL_REPLIES_H_
#define TARVELNOST_PROVIDER_PANEL_REPLIES_H_

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvelnost {

// The account token of a login reply: "auth_data", then "token", of its
// `data` record, then of the reply itself (the first non-blank string,
// trimmed); empty when there is none.
std::string readLoginToken(const nlohmann::json& reply);

// The plan name of a subscription record: plan.name (plan an object), then
// plan_name, then planName, the first non-blank string, trimmed; else "".
std::string readPlanName(const nlohmann::json& record);

// What the subscription record (GET getSubscribe) gives; empty texts for
// what it does not.
struct subscribeInfo {
  std::string token;     // "token" of the record, then of the reply
  std::string link;      // "subscribe_url", "subscribeUrl", "url" of the record, then of the reply
  std::string planName;  // readPlanName of the record
};
subscribeInfo readSubscribeInfo(const nlohmann::json& reply);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_PANEL_REPLIES_H_
