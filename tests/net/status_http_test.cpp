// The reason phrases of HTTP status codes.
#include "apoio.hpp"
#include "net/status_http.hpp"

using namespace kelvora;

// Known codes map to "code phrase"; unassigned codes inside a known class (299, 306), out of range
// (999) and zero all get "<unknown status code>".
TEST(FraseDeStatus, CodigosConhecidosEDesconhecidos) {
  const std::pair<long, const char*> casos[] = {
      {404, "404 Not Found"},
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {999, "999 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // Streaming the code labels any failing case with the number that produced it.
  for (const auto& [codigo, texto] : casos) EXPECT_EQ(descrever_status(codigo), texto) << codigo;
}
