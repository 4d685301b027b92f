// The sandbox's readers of what clients send, besides JSON and the token itself: each takes
// text as it came and gives the value or a refusal (Refused with InvalidArgument, or none).
// Kept apart so that the fuzz targets reach them without a server.
#pragma once

#include <google/protobuf/duration.pb.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// The interval of a backup schedule: hourly, daily, weekly, monthly, or "@every <duration>" of at
// least a minute. Refuses anything else.
google::protobuf::Duration Interval(const std::string& schedule);

// The key blob of an OpenSSH public key line, "<type> <base64 blob> [comment]", whose blob is a
// sequence of SSH strings naming the same type. Refuses anything else.
std::string ParsePublicKey(const std::string& line);

// The services of a compose file and their images: the lines "image: x" under "services:".
// error is set when the file has no services section, names none, or one has no image.
struct ComposeService {
  std::string name, image;
};
std::vector<ComposeService> ParseCompose(const std::string& compose, std::string* error);

// The client id and secret of HTTP Basic credentials (the text after "Basic "), each
// form-unescaped; none when they are malformed.
std::optional<std::pair<std::string, std::string>> DecodeBasicCredentials(std::string b64);

// The token of an Authorization header with the bearer scheme in any case; none otherwise.
std::optional<std::string> BearerToken(const std::string& authorization);

}  // namespace sandbox
