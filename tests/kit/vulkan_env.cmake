# The lavapipe harness of every Vulkan test: lavapipe chosen by its ICD file
# (never whatever GPU the machine has), a bounded rasteriser thread count,
# validation with synchronization validation on, and any "Validation Error"
# or "vk_result" line in a test's output fails it. A missing lavapipe leaves
# the loader without a device, so the tests fail rather than skip.
file(GLOB _lvp_icd /usr/share/vulkan/icd.d/lvp_icd.*.json)
if(_lvp_icd)
  list(GET _lvp_icd 0 VXM_LVP_ICD)
else()
  message(WARNING "lavapipe (mesa-vulkan-drivers) is missing: every Vulkan test will fail")
  set(VXM_LVP_ICD /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
endif()
set(VXM_LVP_ICD "${VXM_LVP_ICD}" CACHE INTERNAL "")
set(VXM_VULKAN_TEST_ENV
    "VK_ICD_FILENAMES=${VXM_LVP_ICD}" "VK_DRIVER_FILES=${VXM_LVP_ICD}" "LP_NUM_THREADS=2"
    "NV2A_VK_VALIDATION=1")
if(VXM_SANITIZE)
  # The loader, lavapipe, LLVM and the validation layer keep process-lifetime
  # allocations that LeakSanitizer cannot see freed.
  list(APPEND VXM_VULKAN_TEST_ENV
       "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/kit/vulkan_lsan.supp:print_suppressions=0")
endif()
set(VXM_VULKAN_TEST_ENV "${VXM_VULKAN_TEST_ENV}" CACHE INTERNAL "")

# vxm_add_test with the harness: its environment, the labels given plus
# "vulkan", and the failing output lines.
function(vxm_add_vulkan_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/kit/vulkan_keep.cpp)
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads
                        ${CMAKE_DL_LIBS})
  target_compile_options(${target} PRIVATE ${VXM_VULKAN_CXX_OPTIONS})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  set(labels ${T_LABELS} vulkan)
  set(env ${VXM_VULKAN_TEST_ENV} ${T_ENVIRONMENT})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}" "foreach(t IN LISTS ${target}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"${env}\" FAIL_REGULAR_EXPRESSION \"Validation Error;vk_result\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
