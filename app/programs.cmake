# The programs under their real names, side by side in bin/: the launch
# handler finds its sibling programs in its own folder. Each is built from its
# generated code when generated/<program> holds it, otherwise from a test
# title, so the whole hand-over runs without the game.
set(VXM_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# Writes the test titles' executables into a game folder, and the retail
# check data of the title's own default.xbe.
add_executable(vxm-title-image tests/title/title_image.cpp)
target_link_libraries(vxm-title-image PRIVATE title title_arcade_image testkit testkit_front_doubles kernel standins app runtime)

add_executable(Vexmoor app/main.cpp)
set_target_properties(Vexmoor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VXM_BIN_DIR})
vxm_link_whole(Vexmoor app)
if(VXM_HAVE_GENERATED_vexmoor)
  target_link_libraries(Vexmoor PRIVATE generated_vexmoor)
else()
  # The title's code without the check data of the test kit's fixture: the
  # game program checks the title's own executable.
  set(_retail ${CMAKE_BINARY_DIR}/title_game_retail.cpp)
  add_custom_command(OUTPUT ${_retail}
    COMMAND vxm-title-image --retail ${_retail}
    DEPENDS vxm-title-image
    COMMENT "Check data of the test title's default.xbe")
  target_sources(Vexmoor PRIVATE "$<FILTER:$<TARGET_OBJECTS:title>,EXCLUDE,title_retail>"
                                 $<TARGET_OBJECTS:title_dsound> $<TARGET_OBJECTS:title_d3d>
                                 $<TARGET_OBJECTS:title_game> ${_retail})
  # The title's game part lays the kit's synthetic menu font.
  target_link_libraries(Vexmoor PRIVATE testkit_game testkit)
  # Crash reports and the exported entry points resolve through these names.
  add_test(NAME vexmoor.exports_sub_names
           COMMAND ${PROJECT_SOURCE_DIR}/tests/title/check_exports.sh $<TARGET_FILE:Vexmoor>
                   ${PROJECT_SOURCE_DIR}/tests/title/title_code.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_files.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_gpu.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_d3d.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_d3d_scenes.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_d3d_scenes_3d.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_d3d_program_sound.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_d3d_program_gate.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_d3d_program_late.cpp
                   ${PROJECT_SOURCE_DIR}/tests/title/title_game.cpp)
  set_tests_properties(vexmoor.exports_sub_names PROPERTIES LABELS "e2e;title")
endif()
# usb and audio ahead of the stand-ins: their definitions are the ones the program keeps.
target_link_libraries(Vexmoor PRIVATE d3d_dsound usb audio nv2a_device kernel install_module standins_devices
                      standins_game_whole runtime)
# Every wrapper, also those only the dispatch table names, under the
# library's translated names.
vxm_link_whole(Vexmoor d3d_wrappers)
target_link_libraries(Vexmoor PRIVATE d3d_front)
add_test(NAME vexmoor.d3d_wrappers_exported
         COMMAND ${PROJECT_SOURCE_DIR}/d3d/front/tests/check_wrapper_exports.sh $<TARGET_FILE:Vexmoor>
                 ${PROJECT_SOURCE_DIR}/d3d/front/d3d_rows.inc)
set_tests_properties(vexmoor.d3d_wrappers_exported PROPERTIES LABELS "d3d;e2e")
# Every replaced game function is reached through the dispatch table by name.
add_test(NAME vexmoor.replacements_exported
         COMMAND ${PROJECT_SOURCE_DIR}/game/integration/tests/check_replacements.sh $<TARGET_FILE:Vexmoor>
                 ${PROJECT_SOURCE_DIR}/game/integration/replacements.inc)
set_tests_properties(vexmoor.replacements_exported PROPERTIES LABELS "game")
# The Direct3D-level renderer: its gpu::CreateBackend replaces the front
# end's weak one, which no call here names. Ahead of the NV2A renderer, which
# it draws through: that library then comes once, after it.
vxm_link_whole(Vexmoor d3d_vulkan)
set_property(TARGET Vexmoor PROPERTY LINK_LIBRARY_OVERRIDE_nv2a_vulkan WHOLE_ARCHIVE)
add_test(NAME vexmoor.d3d_backend_linked
         COMMAND sh -c "nm -C \"$1\" | grep -q ' T gpu::CreateBackend()$'" sh $<TARGET_FILE:Vexmoor>)
set_tests_properties(vexmoor.d3d_backend_linked PROPERTIES LABELS "d3d;e2e")
# The Vulkan renderer registers itself from a constructor nothing names.
vxm_link_whole(Vexmoor nv2a_vulkan)
# The push-buffer scanner's strong definitions replace the kernel's weak ones,
# which alone would satisfy the kernel's calls: ask for them by name.
target_link_options(Vexmoor PRIVATE "LINKER:--undefined=nv2a_pb_scan,--undefined=nv2a_pb_scan_report")
add_test(NAME vexmoor.pb_scan_linked
         COMMAND sh -c "nm \"$1\" | grep -q ' T nv2a_pb_scan$' && nm \"$1\" | grep -q ' T nv2a_pb_scan_report$'"
                 sh $<TARGET_FILE:Vexmoor>)
set_tests_properties(vexmoor.pb_scan_linked PROPERTIES LABELS "nv2a;executor")
# The sampler reaches the model's own view of the FIFO thread, not the
# shell's empty default for programs without the model.
add_test(NAME vexmoor.gpu_sampler_linked
         COMMAND sh -c "nm \"$1\" | grep -q ' T nv2a_vk_sample_threads$'" sh $<TARGET_FILE:Vexmoor>)
set_tests_properties(vexmoor.gpu_sampler_linked PROPERTIES LABELS "nv2a")

# The arcade programs: one start-up (arcade/), the executable they read
# named at build time. No game layer but the frame-rate pictures, so the
# presenter's, the keyboard's and the pad's hooks keep their defaults.
foreach(program Selmarch Quorvane)
  string(TOLOWER ${program} _lower)
  add_executable(${program} arcade/main.cpp)
  target_compile_definitions(${program} PRIVATE VXM_ARCADE_XBE="${program}.xbe")
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VXM_BIN_DIR})
  if(VXM_HAVE_GENERATED_${_lower})
    target_link_libraries(${program} PRIVATE generated_${_lower})
  else()
    target_link_libraries(${program} PRIVATE title_arcade)
  endif()
  # Whole: the frame-rate unit's nv2a_fps_render replaces the presenter's
  # weak default, and the Vulkan renderer registers itself from a constructor.
  vxm_link_whole(${program} game_fps nv2a_vulkan)
  target_link_libraries(${program} PRIVATE arcade)
endforeach()

add_subdirectory(tests/e2e)
