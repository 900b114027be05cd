# The embedded page, the icons, and (with QMM_WINDOW) the window shell and the
# program quillmarsh-mod-manager.

# The AssetTable: dist/ compressed into a generated source of qmm_lib.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE qmm_dist_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/dist/*)
set(qmm_assets_cc ${PROJECT_BINARY_DIR}/generated/assets_data.cc)
add_custom_command(
  OUTPUT ${qmm_assets_cc}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/src/lib/assets_gen.py
          ${PROJECT_SOURCE_DIR}/dist ${qmm_assets_cc}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/lib/assets_gen.py ${qmm_dist_files}
  COMMENT "Embedding dist/ into the AssetTable"
  VERBATIM)
target_sources(qmm_lib PRIVATE ${qmm_assets_cc})
target_link_libraries(qmm_lib PUBLIC ZLIB::ZLIB)

# The committed icons must be what the generator draws.
add_test(NAME icons_up_to_date
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/icons/generate_icons.py --check)

if(NOT QMM_WINDOW)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# The bridge script, kept as a .js file and compiled in as a string.
set(QMM_BRIDGE_JS_FILE ${PROJECT_SOURCE_DIR}/src/platform/window_bridge.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QMM_BRIDGE_JS_FILE})
file(READ ${QMM_BRIDGE_JS_FILE} QMM_BRIDGE_JS)
configure_file(${PROJECT_SOURCE_DIR}/src/platform/window_bridge_js.h.in
               ${PROJECT_BINARY_DIR}/generated/window_bridge_js.h @ONLY)

add_library(qmm_window STATIC ${PROJECT_SOURCE_DIR}/src/platform/window_gtk.cc)
target_include_directories(qmm_window PUBLIC ${PROJECT_SOURCE_DIR}/src
                           PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(qmm_window PUBLIC qmm_platform PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)

# The application: the shell wired to the dispatcher, the start-up step and
# the application context.
add_library(qmm_app STATIC ${PROJECT_SOURCE_DIR}/src/lib/app_gtk.cc)
target_link_libraries(qmm_app PUBLIC qmm_window qmm_lib)

add_executable(quillmarsh-mod-manager ${PROJECT_SOURCE_DIR}/src/lib/main_gtk.cc)
target_link_libraries(quillmarsh-mod-manager PRIVATE qmm_app)
set_target_properties(quillmarsh-mod-manager PROPERTIES OUTPUT_NAME quillmarsh-mod-manager
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The real window under a virtual display, driven by evaluating script in the
# page: the shell alone (qmm_window_tests) and the application wired up
# (qmm_app_tests). WebKit runs there as it is, sandbox and all.
set(qmm_window_test_env
    "QMM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QMM_BUILD_DIR=${PROJECT_BINARY_DIR}")
foreach(kind window app)
  if(kind STREQUAL window)
    set(test_source ${PROJECT_SOURCE_DIR}/src/platform/window_gtk_test.cc)
    set(test_lib qmm_window)
  else()
    set(test_source ${PROJECT_SOURCE_DIR}/src/lib/app_gtk_test.cc)
    set(test_lib qmm_app)
  endif()
  add_executable(qmm_${kind}_tests ${test_source})
  target_link_libraries(qmm_${kind}_tests PRIVATE ${test_lib} qmm_testing PkgConfig::GTK3
                        PkgConfig::WEBKIT GTest::gtest GTest::gtest_main)
  add_test(NAME ${kind} COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
           $<TARGET_FILE:qmm_${kind}_tests>)
  set_tests_properties(${kind} PROPERTIES TIMEOUT 300 ENVIRONMENT "${qmm_window_test_env}")
endforeach()
# The start-up failure test runs the program itself.
add_dependencies(qmm_app_tests quillmarsh-mod-manager)
