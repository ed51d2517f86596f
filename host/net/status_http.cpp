/*
 * Turns an HTTP status code into the text that descriptions show: its number, a space, then the
 * standard reason phrase, or a fixed placeholder when the code has none here.
 */
#include "net/status_http.hpp"

namespace kelvora {

// Accepts any long, including zero or negative values, and never fails; the number is always
// printed as given, so 404 becomes "404 Not Found".
std::string descrever_status(long codigo) {
  const char* frase = nullptr;
  // Only the exact codes listed get a phrase: nothing is inferred from the class, so the unlisted
  // 209 and 306 fall through to the placeholder even though 2xx and 3xx neighbours are named.
  switch (codigo) {
    case 100: frase = "Continue"; break;
    case 101: frase = "Switching Protocols"; break;
    case 102: frase = "Processing"; break;
    case 103: frase = "Early Hints"; break;
    case 200: frase = "OK"; break;
    case 201: frase = "Created"; break;
    case 202: frase = "Accepted"; break;
    case 203: frase = "Non-Authoritative Information"; break;
    case 204: frase = "No Content"; break;
    case 205: frase = "Reset Content"; break;
    case 206: frase = "Partial Content"; break;
    case 207: frase = "Multi-Status"; break;
    case 208: frase = "Already Reported"; break;
    case 226: frase = "IM Used"; break;
    case 300: frase = "Multiple Choices"; break;
    case 301: frase = "Moved Permanently"; break;
    case 302: frase = "Found"; break;
    case 303: frase = "See Other"; break;
    case 304: frase = "Not Modified"; break;
    case 305: frase = "Use Proxy"; break;
    case 307: frase = "Temporary Redirect"; break;
    case 308: frase = "Permanent Redirect"; break;
    case 400: frase = "Bad Request"; break;
    case 401: frase = "Unauthorized"; break;
    case 402: frase = "Payment Required"; break;
    case 403: frase = "Forbidden"; break;
    case 404: frase = "Not Found"; break;
    case 405: frase = "Method Not Allowed"; break;
    case 406: frase = "Not Acceptable"; break;
    case 407: frase = "Proxy Authentication Required"; break;
    case 408: frase = "Request Timeout"; break;
    case 409: frase = "Conflict"; break;
    case 410: frase = "Gone"; break;
    case 411: frase = "Length Required"; break;
    case 412: frase = "Precondition Failed"; break;
    case 413: frase = "Payload Too Large"; break;
    case 414: frase = "URI Too Long"; break;
    case 415: frase = "Unsupported Media Type"; break;
    case 416: frase = "Range Not Satisfiable"; break;
    case 417: frase = "Expectation Failed"; break;
    case 418: frase = "I'm a teapot"; break;
    case 421: frase = "Misdirected Request"; break;
    case 422: frase = "Unprocessable Entity"; break;
    case 423: frase = "Locked"; break;
    case 424: frase = "Failed Dependency"; break;
    case 425: frase = "Too Early"; break;
    case 426: frase = "Upgrade Required"; break;
    case 428: frase = "Precondition Required"; break;
    case 429: frase = "Too Many Requests"; break;
    case 431: frase = "Request Header Fields Too Large"; break;
    case 451: frase = "Unavailable For Legal Reasons"; break;
    case 500: frase = "Internal Server Error"; break;
    case 501: frase = "Not Implemented"; break;
    case 502: frase = "Bad Gateway"; break;
    case 503: frase = "Service Unavailable"; break;
    case 504: frase = "Gateway Timeout"; break;
    case 505: frase = "HTTP Version Not Supported"; break;
    case 506: frase = "Variant Also Negotiates"; break;
    case 507: frase = "Insufficient Storage"; break;
    case 508: frase = "Loop Detected"; break;
    case 510: frase = "Not Extended"; break;
    case 511: frase = "Network Authentication Required"; break;
    // An unmatched code leaves `frase` null, which the return line turns into the placeholder.
    default: break;
  }
  // The number comes from std::to_string in plain decimal, so an unknown code still shows its
  // value, e.g. 599 gives "599 <unknown status code>" and -1 gives "-1 <unknown status code>".
  return std::to_string(codigo) + " " + (frase ? frase : "<unknown status code>");
}

}  // namespace kelvora
