#pragma once
// The signed manifest: the publisher's list of every game file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.hpp"
#include "resultado.hpp"
#include "runtime/runtime.hpp"
#include "update/resumo.hpp"
#include "update/server_contract.hpp"

namespace kelvora {

struct Arquivo {
  std::string caminho;
  std::uint64_t tamanho = 0;
  Resumo sha256;
  bool preservar = false;
  // The SHA-256 of the file's chunk index, when the publisher made one.
  std::optional<Resumo> indice;
  bool operator==(const Arquivo&) const = default;
};

struct Manifesto {
  std::string versao;
  std::string exe;
  std::uint64_t total = 0;
  std::vector<Arquivo> arquivos;
  // Signed by newer publishers: the publication's number, which grows with every
  // publication, and the time after which the manifest is no longer accepted.
  std::optional<std::uint64_t> sequencia;
  std::optional<std::chrono::sys_seconds> expira;
  bool operator==(const Manifesto&) const = default;
};

struct Envelope {
  std::string manifesto;
  std::string assinatura;
  bool operator==(const Envelope&) const = default;
};

// The publisher's Ed25519 public key as built in (build setting
// KELVORA_CHAVE_PUBLICA): 44 Base64 characters and a line break, checked at build time.
extern const char CHAVE_PUBLICA[];

inline constexpr const char* MSG_ASSINATURA =
    "A atualização não tem a assinatura do Kelvora. Por segurança, nada foi baixado.";

// What tests change in the update engine; the defaults are the launcher's own.
struct Ajustes {
  // The public key text the manifest must be signed with.
  std::string chave = CHAVE_PUBLICA;
  std::chrono::milliseconds tempo_manifesto = TEMPO_MANIFESTO;
  std::chrono::milliseconds tempo_conexao = TEMPO_CONEXAO;
  // Pause before the second download attempt; it doubles for each further one.
  std::chrono::milliseconds pausa_base = PAUSA_BASE;
  // How long an object transfer may go (almost) without bytes before it fails.
  std::chrono::seconds tempo_parada = TEMPO_PARADA;
  // The free space of the game folder's file system, in place of asking it.
  std::optional<std::uint64_t> espaco_livre;
};

// The envelope at "{base}/jogo/manifesto.json", with its three messages: no answer,
// a status outside 200-299, a body that is not an envelope. `tempo_total` is the
// contract's 30 s except in tests.
awaitable<Resultado<Envelope>> buscar_envelope(
    std::chrono::milliseconds tempo_total = TEMPO_MANIFESTO,
    const OpcoesCliente& opcoes = {});

// The envelope in a body (a JSON object with the strings `manifesto` and
// `assinatura`); the failure is the reader's description.
Resultado<Envelope> ler_envelope(std::string_view corpo);
// The same from a body handed over: the manifest string is decoded in the
// body's own storage, which becomes `manifesto` (no second copy of it).
Resultado<Envelope> ler_envelope_no_lugar(std::string&& corpo);

// Fetches the envelope and accepts its manifest with the built-in key.
awaitable<Resultado<Manifesto>> baixar_manifesto(const Ajustes& ajustes = {});

// What `baixar_manifesto` does once the envelope is in hand, with the key text given:
// decode the key, decode and check the signature over the exact bytes of
// `manifesto`, then parse it.
Resultado<Manifesto> aceitar_manifesto(const Envelope& envelope, std::string_view chave_publica);
// The same consuming the envelope, whose text is given back as it is read.
Resultado<Manifesto> aceitar_manifesto(Envelope&& envelope, std::string_view chave_publica);

// Trims, decodes and checks a public key text; gives the 32 key bytes.
Resultado<std::string> decodificar_chave(std::string_view texto);

// Reads a manifest text; the failure names the member and where it is.
Resultado<Manifesto> ler_manifesto(std::string_view texto);
// The same consuming the text: the pages of the entries already read are given
// back to the system while the list is built.
Resultado<Manifesto> ler_manifesto_devolvendo(std::string&& texto);

// The beginning of every refusal of a validly signed manifest by `conferir_frescor`.
inline constexpr std::string_view MSG_RECUSADO = "Manifesto recusado: ";

// Refuses a manifest older than the newest one this installation accepted
// (`sequencia_aceita`, kept in the state file by the update run; a manifest
// without a sequence then counts as older) and one whose expiry time has come.
// A manifest without these members is accepted when nothing newer was accepted.
Resultado<void> conferir_frescor(const Manifesto& manifesto, std::optional<std::uint64_t> sequencia_aceita,
                                 std::chrono::system_clock::time_point agora);

// "YYYY-MM-DDTHH:MM:SSZ", the only form of `expira`.
std::optional<std::chrono::sys_seconds> ler_hora_utc(std::string_view texto);
std::string escrever_hora_utc(std::chrono::sys_seconds hora);

// The manifest path inside the game folder, or "caminho inválido no manifesto: {}".
Resultado<std::filesystem::path> caminho_local(std::string_view caminho);
// The same inside a game folder already worked out (for a loop over many paths).
Resultado<std::filesystem::path> caminho_local(std::string_view caminho, const std::filesystem::path& pasta);
// Whether the path passes the rule of `caminho_local`.
bool caminho_aceito(std::string_view caminho);

}  // namespace kelvora
