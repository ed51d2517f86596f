#pragma once
// The standard reason phrases of HTTP status codes, for messages that name an answer.
#include <string>

namespace kelvora {

// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>".
std::string descrever_status(long codigo);

}  // namespace kelvora
