# The host program's memory over tens of thousands of rejected logins and of
# sessions of client controls (chats, binary messages, files, talks), and the
# client controls' own: kB per attempt and per session after warm-up. A small
# timing program: it prints its figures.
add_executable(host_memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/host_memory_bench.cpp)
tw_use_include_root(host_memory_bench PRIVATE)
target_link_libraries(host_memory_bench PRIVATE tw_test_support tw_client_ids tw_transport tw_platform ${CMAKE_DL_LIBS})
target_compile_definitions(host_memory_bench PRIVATE TW_HOST_PROGRAM="$<TARGET_FILE:twParleySrv>"
  TW_SERVER_CONTROL="$<TARGET_FILE:twParleySrv_free>" TW_REGSVR="$<TARGET_FILE:twregsvr>"
  TW_CLIENT_CONTROL="$<TARGET_FILE:twParleyCln_free>")
add_dependencies(host_memory_bench twParleySrv twParleySrv_free twregsvr twParleyCln_free)
