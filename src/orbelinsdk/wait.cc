#include <fmt/format.h>

#include "orbelinsdk/client.h"

namespace orbelinsdk {

const orbelin::Error& ErrOperationFailed() {
  static const orbelin::Error err = orbelin::Error::Sentinel("operation failed");
  return err;
}

orbelin::v1::Operation Client::WaitForOperation(
    const net::Context& ctx, const std::string& id,
    const std::function<void(const orbelin::v1::Operation&)>& seen) const {
  const auto kTick = poll_;
  auto next_tick = net::Clock::now() + kTick;
  orbelin::v1::GetOperationRequest req;
  req.set_id(id);
  // The polls act in the app the command acted in: a context that carries metadata (a
  // command's, --app applied) keeps it; a bare one gets this client's.
  const net::Context poll_ctx = ctx.OutgoingMetadata().empty() ? Context(ctx) : ctx;
  Connect(poll_ctx);
  for (;;) {
    orbelin::v1::Operation op;
    try {
      op = Call(poll_ctx, StubFor<orbelin::v1::OperationService::Stub>(),
                &orbelin::v1::OperationService::Stub::GetOperation, req);
    } catch (const orbelin::Error& e) {
      // A poll that still meets Unavailable after the channel's retries is a fault of the way
      // there, not of the operation: the wait goes on until its deadline.
      if (!orbelin::Is(e, ErrUnavailable()) || ctx.Done() != nullptr) throw;
      if (!net::SleepUntil(ctx, next_tick)) ctx.ThrowIfDone();
      const auto now = net::Clock::now();
      while (next_tick <= now) next_tick += kTick;
      continue;
    }
    if (seen) seen(op);
    if (op.state() == orbelin::v1::OPERATION_STATE_DONE) return op;
    if (op.state() == orbelin::v1::OPERATION_STATE_FAILED) {
      throw orbelin::Error(fmt::format("operation {} failed: {}", id, op.message()),
                           ErrOperationFailed());
    }
    // Wait for the next tick or the end of ctx. Ticks missed during a slow poll collapse
    // into one, so a slow poll is followed by the next at once.
    if (!net::SleepUntil(ctx, next_tick)) ctx.ThrowIfDone();
    const auto now = net::Clock::now();
    while (next_tick <= now) next_tick += kTick;
  }
}

}  // namespace orbelinsdk
