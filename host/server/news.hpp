#pragma once
// The server's news list, passed on unchanged.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "json_estrito.hpp"
#include "runtime/runtime.hpp"

namespace kelvora {

// Command `noticias`: a JSON array; never fails (an empty array instead).
awaitable<JsonOrdenado> noticias(Runtime& rt);

// The news list, under the base URL, and its whole request's time limit.
inline constexpr std::string_view CAMINHO_NOTICIAS = "/api/noticias";
inline constexpr std::chrono::milliseconds TEMPO_NOTICIAS{6'000};
// A news list is small; a larger body counts as a failed request.
inline constexpr std::size_t LIMITE_CORPO_NOTICIAS = 4u << 20;
// Deeper nesting than this counts as a broken answer: writing such a value out
// again (to the page) would recurse once per level and could overflow the stack.
inline constexpr int PROFUNDIDADE_MAXIMA_NOTICIAS = 256;

// `noticias` with every value it depends on given (tests shorten the time).
awaitable<JsonOrdenado> buscar_noticias(const std::string& url,
                                        std::chrono::milliseconds tempo = TEMPO_NOTICIAS,
                                        std::size_t limite_corpo = LIMITE_CORPO_NOTICIAS);

// The elements of a body that is one whole JSON array (white space around it
// only); anything else gives an empty array.
JsonOrdenado ler_noticias(std::string_view corpo);

}  // namespace kelvora
