// Reason phrases of the HTTP status codes, shared by the server and the client.
#pragma once

#include <string_view>

namespace zorvik {

// The standard reason phrase, or an empty text for an unknown code.
std::string_view HttpStatusText(int status);

}  // namespace zorvik
