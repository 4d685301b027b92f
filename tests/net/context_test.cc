#include "net/context.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Callers test an ended context by kind, through any wrapping, never by its text.
TEST(Context, EndedContextsAreSentinels) {
  auto [live, cancel_live] = net::WithTimeout(net::Context::Background(), 1h);
  EXPECT_EQ(live.Done(), nullptr);
  EXPECT_EQ(live.Err(), "");

  auto [canceled, cancel] = net::WithCancel(live);
  cancel();
  ASSERT_NE(canceled.Done(), nullptr);
  EXPECT_TRUE(orbelin::Is(*canceled.Done(), net::ErrCanceled()));
  EXPECT_FALSE(orbelin::Is(*canceled.Done(), net::ErrDeadlineExceeded()));
  EXPECT_EQ(canceled.Err(), "context canceled");

  auto [expired, cancel_expired] = net::WithTimeout(net::Context::Background(), -1s);
  try {
    expired.ThrowIfDone();
    ADD_FAILURE() << "no error";
  } catch (const orbelin::Error& e) {
    const orbelin::Error wrapped(std::string("GET \"x\": ") + e.what(), e);
    EXPECT_TRUE(orbelin::Is(wrapped, net::ErrDeadlineExceeded()));
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  // A message that merely reads the same is not the sentinel.
  EXPECT_FALSE(orbelin::Is(orbelin::Error("context canceled"), net::ErrCanceled()));
}

}  // namespace
