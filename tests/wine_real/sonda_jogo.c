/* Stands in for the game under real Wine: writes what it sees to "sonda.txt" in
 * its working folder (UTF-8, one "name=value" per line), prints a line on each
 * standard stream (which must land in the launcher's log, not in the driver's
 * output), then stays up SONDA_DORME milliseconds and exits with SONDA_CODIGO. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* Handle to sonda.txt, opened first thing in wmain; every linha call writes through it, and it is
   closed before the stdout and stderr lines, so those never reach the file. */
static HANDLE saida;

/* Passing -1 as the length converts the terminating NUL too, so n counts it and n - 1 bytes are
   written; n of 0 (conversion failed, e.g. over 8192 bytes) or 1 (empty text) writes nothing. */
static void escrever_utf8(const wchar_t *w) {
  char buf[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, NULL, NULL);
  DWORD escrito;
  if (n > 1) WriteFile(saida, buf, (DWORD)(n - 1), &escrito, NULL);
}

static void linha(const wchar_t *nome, const wchar_t *valor) {
  escrever_utf8(nome);
  escrever_utf8(L"=");
  /* A NULL value gets the same "<ausente>" text as an unreadable registry value. */
  escrever_utf8(valor ? valor : L"<ausente>");
  escrever_utf8(L"\n");
}

/* One registry value through one view (32 or 64), as text. */
static void valor_registro(const wchar_t *rotulo, HKEY raiz, const wchar_t *chave,
                           const wchar_t *nome, REGSAM visao) {
  HKEY h;
  /* Stays "<ausente>" when the key cannot be opened or the value cannot be read. */
  wchar_t texto[256] = L"<ausente>";
  if (RegOpenKeyExW(raiz, chave, 0, KEY_READ | visao, &h) == ERROR_SUCCESS) {
    BYTE dado[256];
    DWORD tipo = 0, tam = sizeof dado;
    if (RegQueryValueExW(h, nome, NULL, &tipo, dado, &tam) == ERROR_SUCCESS) {
      if (tipo == REG_DWORD) {
        swprintf(texto, 256, L"%lu", (unsigned long)*(DWORD *)dado);
      } else if (tipo == REG_SZ) {
        swprintf(texto, 256, L"%ls", (wchar_t *)dado);
      } else {
        /* Any other type is shown as hex of at most its first 64 bytes, two digits per byte; bytes
           01 FF become "01ff", and 64 bytes fill 128 of the 256 characters. */
        texto[0] = 0;
        for (DWORD i = 0; i < tam && i < 64; ++i) swprintf(texto + 2 * i, 3, L"%02x", dado[i]);
      }
    }
    RegCloseKey(h);
  }
  wchar_t nome_linha[512];
  /* Gives names such as "hklm32.WIDTH". */
  swprintf(nome_linha, 512, L"%ls.%ls", rotulo, nome);
  linha(nome_linha, texto);
}

int wmain(int argc, wchar_t **argv) {
  saida = CreateFileW(L"sonda.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  /* Exit code 90 means the probe file could not be created, so no line was written. */
  if (saida == INVALID_HANDLE_VALUE) return 90;
  wchar_t n[32];
  swprintf(n, 32, L"%d", argc);
  linha(L"argc", n);
  for (int i = 0; i < argc; ++i) {
    wchar_t nome[32];
    swprintf(nome, 32, L"argv%d", i);
    linha(nome, argv[i]);
  }
  wchar_t pasta[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, pasta);
  linha(L"pasta", pasta);
  static const wchar_t *variaveis[] = {L"WINEPREFIX", L"WINEDEBUG", L"WINEARCH", L"LC_ALL", L"SONDA_MARCA"};
  for (size_t i = 0; i < sizeof variaveis / sizeof *variaveis; ++i) {
    wchar_t v[2048];
    /* A return of 0 (variable unset) passes NULL, which prints "<ausente>". */
    DWORD r = GetEnvironmentVariableW(variaveis[i], v, 2048);
    wchar_t nome[64];
    swprintf(nome, 64, L"env.%ls", variaveis[i]);
    linha(nome, r ? v : NULL);
  }
  static const wchar_t *valores[] = {L"ISFULLSCREENMODE", L"WIDTH", L"HEIGHT", L"BITPERPIXEL", L"GUIDDEVICE", L"MouseExclusive"};
  for (size_t i = 0; i < sizeof valores / sizeof *valores; ++i) {
    /* Each setup value is read three ways: current user through the 32-bit view, and local machine
       through both the 32-bit and 64-bit views. */
    valor_registro(L"hkcu32", HKEY_CURRENT_USER, L"Software\\Gravity Soft\\RenewSetup", valores[i], KEY_WOW64_32KEY);
    valor_registro(L"hklm32", HKEY_LOCAL_MACHINE, L"Software\\Gravity Soft\\RenewSetup", valores[i], KEY_WOW64_32KEY);
    valor_registro(L"hklm64", HKEY_LOCAL_MACHINE, L"Software\\Gravity Soft\\RenewSetup", valores[i], KEY_WOW64_64KEY);
  }
  valor_registro(L"hklm32", HKEY_LOCAL_MACHINE, L"Software\\Gravity Soft\\Ragnarok", L"BITWISE", KEY_WOW64_32KEY);
  valor_registro(L"hklm32", HKEY_LOCAL_MACHINE, L"Software\\Gravity Soft\\Ragnarok", L"CHECKSAVE", KEY_WOW64_32KEY);
  valor_registro(L"hkcu32", HKEY_CURRENT_USER, L"Software\\Wine\\Direct3D", L"renderer", KEY_WOW64_32KEY);
  valor_registro(L"hkcu32", HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Decorated", KEY_WOW64_32KEY);
  /* "fim=sim" as the last line shows the file was written to the end. */
  linha(L"fim", L"sim");
  CloseHandle(saida);

  printf("sonda: saida padrao\n");
  fflush(stdout);
  fprintf(stderr, "sonda: saida de erro\n");
  wchar_t v[32];
  /* A non-numeric value makes _wtoi return 0, so there is no pause. */
  if (GetEnvironmentVariableW(L"SONDA_DORME", v, 32)) Sleep((DWORD)_wtoi(v));
  if (GetEnvironmentVariableW(L"SONDA_CODIGO", v, 32)) return _wtoi(v);
  return 0;
}
