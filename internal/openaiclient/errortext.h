#pragma once

#include <string>
#include <string_view>

namespace openaiclient {

// ErrorText gives the short message of an HTTP error answer: the message of an
// OpenAI-style error object, a plain error string (or, when that string is a
// short code such as "server_error", the message beside it), or else the
// whole body without surrounding white space. It never fails.
std::string ErrorText(std::string_view body);

}  // namespace openaiclient
