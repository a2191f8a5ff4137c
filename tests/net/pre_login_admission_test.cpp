// labels: unit
#include "net/pre_login_admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using ha::PreLoginAdmission;

// Places are counted per source and in all; a refusal is counted; a place comes back when
// its ticket goes (also after the admission itself is gone).
TEST(PreLoginAdmission, LimitsPerSourceAndInAll) {
  auto admission = PreLoginAdmission::create({.perSource = 2, .total = 3});
  std::vector<std::unique_ptr<PreLoginAdmission::Ticket>> held;
  held.push_back(admission->admit("a"));
  held.push_back(admission->admit("a"));
  EXPECT_EQ(admission->admit("a"), nullptr) << "third from one source";
  held.push_back(admission->admit("b"));
  EXPECT_EQ(admission->admit("c"), nullptr) << "fourth in all";
  for (const auto& t : held) ASSERT_NE(t, nullptr);
  EXPECT_EQ(admission->refused(), 2u);
  EXPECT_EQ(admission->admitted(), 3u);

  held[0]->release();
  held[0]->release();  // twice frees once
  EXPECT_EQ(admission->admittedFrom("a"), 1u);
  auto again = admission->admit("c");
  EXPECT_NE(again, nullptr);
  again.reset();
  EXPECT_EQ(admission->admitted(), 2u);

  admission.reset();
  held.clear();  // tickets outliving their admission free nothing and do not crash
}
