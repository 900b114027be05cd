# qmm-invoke: one back-end command from the shell (tests, benchmarks, checks by hand).
add_executable(qmm-invoke ${PROJECT_SOURCE_DIR}/tools/qmm_invoke.cc)
target_link_libraries(qmm-invoke PRIVATE qmm_lib)
# The dispatcher's tests run the tool as a process.
if(TARGET qmm_lib_tests)
  add_dependencies(qmm_lib_tests qmm-invoke)
endif()
