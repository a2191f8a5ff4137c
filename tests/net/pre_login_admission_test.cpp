// labels: unit
#include "net/pre_login_admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ha::PreLoginAdmission;
using Ticket = std::unique_ptr<PreLoginAdmission::Ticket>;

// Places are counted per source; a refusal is counted; a place comes back when its ticket
// goes (also after the admission itself is gone).
TEST(PreLoginAdmission, LimitsPerSource) {
  auto admission = PreLoginAdmission::create({.perSource = 2, .total = 3});
  std::vector<Ticket> held;
  held.push_back(admission->admit("a"));
  held.push_back(admission->admit("a"));
  EXPECT_EQ(admission->admit("a"), nullptr) << "third from one source";
  held.push_back(admission->admit("b"));
  for (const auto& t : held) ASSERT_NE(t, nullptr);
  EXPECT_EQ(admission->refused(), 1u);
  EXPECT_EQ(admission->admitted(), 3u);

  held[0]->release();
  held[0]->release();  // twice frees once
  EXPECT_EQ(admission->admittedFrom("a"), 1u);
  auto again = admission->admit("a");
  EXPECT_NE(again, nullptr);
  again.reset();
  EXPECT_EQ(admission->admitted(), 2u);
  EXPECT_EQ(admission->evicted(), 0u);

  admission.reset();
  held.clear();  // tickets outliving their admission free nothing and do not crash
}

// With every place taken, a newcomer takes the place of the oldest connection of the
// source holding the most; a source with one place loses it last. The evicted ticket is
// told, and its later release frees nothing more.
TEST(PreLoginAdmission, ANewcomerTakesThePlaceOfTheBusiestSourcesOldest) {
  auto admission = PreLoginAdmission::create({.perSource = 3, .total = 4});
  std::vector<std::string> told;
  auto admit = [&](const std::string& source, const std::string& name) {
    return admission->admit(source, [&told, name] { told.push_back(name); });
  };
  Ticket fresh = admit("fresh", "fresh");
  Ticket a1 = admit("a", "a1"), b1 = admit("b", "b1"), a2 = admit("a", "a2");

  Ticket c1 = admit("c", "c1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(told, std::vector<std::string>{"a1"}) << "the oldest of the busiest source, not the oldest in all";
  EXPECT_TRUE(a1->evicted());
  EXPECT_FALSE(fresh->evicted());
  EXPECT_EQ(admission->admitted(), 4u);

  a1.reset();  // its place is already gone
  EXPECT_EQ(admission->admitted(), 4u);
  EXPECT_EQ(admission->admittedFrom("a"), 1u);

  // Every source holds one place now: the oldest in all goes.
  Ticket d1 = admit("d", "d1");
  EXPECT_EQ(told.back(), "fresh");
  EXPECT_EQ(admission->evicted(), 2u);
  EXPECT_EQ(admission->refused(), 0u);
}
