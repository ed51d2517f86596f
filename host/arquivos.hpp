#pragma once
// Small file-system helpers that report the system error text.
#include <filesystem>
#include <string>

#include "resultado.hpp"

namespace kelvora {

// Creates the folder and any missing parents (0777 before the umask); an existing folder is fine.
Resultado<void> criar_pastas(const std::filesystem::path& pasta);
Resultado<std::string> ler_arquivo_inteiro(const std::filesystem::path& arquivo);
// Creates or truncates (0666 before the umask) and writes every byte.
Resultado<void> escrever_arquivo_inteiro(const std::filesystem::path& arquivo, std::string_view bytes);
// Reads a regular file whole (links followed). Anything else at the path (a
// named pipe, a device, a folder) fails at once instead of blocking.
Resultado<std::string> ler_arquivo_regular(const std::filesystem::path& arquivo);
// Makes the file afresh and writes every byte: whatever was at its name before
// (a stale file, a link) is removed first, never followed, and the new file is
// created exclusively (0666 before the umask).
Resultado<void> escrever_arquivo_novo(const std::filesystem::path& arquivo, std::string_view bytes);
// Any entry at the path, symbolic links followed.
bool existe(const std::filesystem::path& caminho);

}  // namespace kelvora
