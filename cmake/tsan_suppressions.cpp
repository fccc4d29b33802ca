// Race suppressions for ThreadSanitizer builds. Asio counts the owners of a type-erased
// executor with a release decrement and an acquire fence; g++'s ThreadSanitizer does not see
// fences (its -Wtsan warning says so), so the last owner's delete reads as a race with the
// other owners' decrements.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
