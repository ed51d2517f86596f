#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "update/blocos.hpp"
#include "update/resumo.hpp"

using namespace kelvora;

TEST(Resumo, SoOsSessentaEQuatroDigitosMinusculosViramBytes) {
  const std::string minusculo = "00ff" + std::string(58, 'a') + "09";
  const Resumo r(minusculo);
  ASSERT_NE(r.bytes(), nullptr);
  EXPECT_EQ(hex(*r.bytes()), minusculo);
  EXPECT_EQ(r.texto(), minusculo);
  EXPECT_EQ(r, minusculo);
  EXPECT_EQ(r, *r.bytes());
  EXPECT_EQ(Resumo(*r.bytes()), r);

  // Every other text is kept as it was, compares as text, and is never a digest
  // (the readers took any string; the download then finds no such object).
  std::string maiusculo = minusculo;
  for (char& c : maiusculo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> outros = {"",
                                           "x",
                                           maiusculo,
                                           minusculo.substr(1),
                                           minusculo + "0",
                                           minusculo.substr(0, 63) + "g",
                                           std::string(32, 'z'),
                                           std::string(33, 'z'),
                                           std::string(200, '\xff')};
  for (const std::string& t : outros) {
    const Resumo o(t);
    EXPECT_EQ(o.bytes(), nullptr) << t;
    EXPECT_EQ(o.texto(), t);
    EXPECT_EQ(o, t);
    EXPECT_EQ(o, Resumo(t));
    EXPECT_NE(o, r) << t;
    EXPECT_NE(r, t);
    for (const std::string& u : outros)
      if (u != t) EXPECT_NE(o, Resumo(u)) << t << " / " << u;
  }
}

TEST(Resumo, CopiaMoveEAtribuiEmTodasAsFormas) {
  const std::vector<std::string> textos = {"", "abc", std::string(64, 'e'), std::string(90, 'q')};
  for (const std::string& t : textos) {
    for (const std::string& u : textos) {
      Resumo a(t), b(u);
      Resumo c = a;
      EXPECT_EQ(c.texto(), t);
      c = b;
      EXPECT_EQ(c.texto(), u);
      c = c;  // NOLINT: assignment to itself keeps the value
      EXPECT_EQ(c.texto(), u);
      Resumo d = std::move(c);
      EXPECT_EQ(d.texto(), u);
      EXPECT_EQ(c.texto(), "");  // NOLINT: a moved-from digest is the empty text
      d = std::move(a);
      EXPECT_EQ(d.texto(), t);
      EXPECT_EQ(b.texto(), u);
    }
  }
}
