#pragma once
// Passing a failure up: the try-helpers for `Resultado`.
//
//   KELVORA_TENTAR(expr);          on failure, returns expr's error text
//   KELVORA_TENTAR_EM(var, expr);  declares `var` = expr (a Resultado, so `*var`
//                                  reads the value); on failure, returns its error
//
// The KELVORA_CO_ forms do the same with co_return, for coroutines. The _EM forms
// declare a name in the enclosing block: not for the body of an unbraced if.
#include <utility>

#include "resultado.hpp"

#define KELVORA_TENTAR(...)                                                         \
  do {                                                                              \
    if (auto kelvora_tentado_ = (__VA_ARGS__); !kelvora_tentado_)                   \
      return ::kelvora::falha(std::move(kelvora_tentado_).error());                 \
  } while (0)

#define KELVORA_CO_TENTAR(...)                                                      \
  do {                                                                              \
    if (auto kelvora_tentado_ = (__VA_ARGS__); !kelvora_tentado_)                   \
      co_return ::kelvora::falha(std::move(kelvora_tentado_).error());              \
  } while (0)

#define KELVORA_TENTAR_EM(var, ...) \
  auto var = (__VA_ARGS__);         \
  if (!var) return ::kelvora::falha(std::move(var).error())

#define KELVORA_CO_TENTAR_EM(var, ...) \
  auto var = (__VA_ARGS__);            \
  if (!var) co_return ::kelvora::falha(std::move(var).error())
