// The panel reply judging: status, JSON decoding and the failure envelope,
// then the readers that login and update apply to a successful reply.
#include <cstdint>
#include <string>

#include "provider/json_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int status = data[0] < 128 ? 200 : 400 + data[0] % 200;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json out;
  if (tarvelnost::judgeReply(status, body, out)) return 0;
  const nlohmann::json& record = tarvelnost::dataMap(out);
  (void)tarvelnost::firstString(record, {"token", "auth_data", "subscribe_url"});
  (void)tarvelnost::readStringList(tarvelnost::member(record, "urls"));
  (void)tarvelnost::message(out, "请求失败");
  return 0;
}
