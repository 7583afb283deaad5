/*
 * Picks fields out of the panel's JSON replies by trying candidate keys in a fixed order, the data
 * record before the reply itself, so panels that name or place a field differently still yield it;
 * the order of each list given to firstString is its priority.
 */
#include "provider/panel_replies.h"

#include <nlohmann/json.hpp>

#include "provider/json_request.h"

namespace tarvelnost {

std::string readLoginToken(const nlohmann::json& reply) {
  const nlohmann::json& data = dataMap(reply);
  return firstString({member(data, "auth_data"), member(data, "token"), member(reply, "auth_data"),
                      member(reply, "token")});
}

std::string readPlanName(const nlohmann::json& record) {
  const nlohmann::json* plan = member(record, "plan");
  // plan.name is looked up only when plan is an object; a plan sent as a plain string or number
  // falls through to plan_name.
  const nlohmann::json* planName = plan && plan->is_object() ? member(*plan, "name") : nullptr;
  return firstString({planName, member(record, "plan_name"), member(record, "planName")});
}

subscribeInfo readSubscribeInfo(const nlohmann::json& reply) {
  const nlohmann::json& record = dataMap(reply);
  subscribeInfo out;
  out.token = firstString({member(record, "token"), member(reply, "token")});
  out.link = firstString({member(record, "subscribe_url"), member(record, "subscribeUrl"),
                          member(record, "url"), member(reply, "subscribe_url"),
                          member(reply, "subscribeUrl"), member(reply, "url")});
  out.planName = readPlanName(record);
  return out;
}

}  // namespace tarvelnost
