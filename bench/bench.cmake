# Benchmarks: built on demand only (not part of `all`, never run by CTest).
# Run them with their scripts, e.g. `bash bench/extract_bench.sh`.
add_executable(extract_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/extract_bench.cc)
target_link_libraries(extract_bench PRIVATE qmm_manager qmm_zip qmm_common qmm_platform)
