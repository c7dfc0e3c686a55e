# ThreadSanitizer for the whole tree (-DKAVREL_TSAN=ON). Every library and program is instrumented,
# the libraries of the system are not: races inside them go unseen, their locks are still known.
# Run the programs with TSAN_OPTIONS naming cmake/tsan.supp (scripts/test.sh does), which holds the
# suppressions for third-party code only.
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
# Asio orders a handler's memory with thread fences, which ThreadSanitizer cannot follow; the
# scheduler's mutex, which it does follow, orders the same memory.
add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
