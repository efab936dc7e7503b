# vxm_game_dispatch(target ROWS fake:ADDR sub:ADDR ...): generates the test
# binary's own sorted dispatch table (tests/kit/game/gen_dispatch.py) and adds
# it to the target.
include_guard(GLOBAL)
function(vxm_game_dispatch target)
  cmake_parse_arguments(D "" "" "ROWS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_dispatch.cpp)
  set(gen ${PROJECT_SOURCE_DIR}/tests/kit/game/gen_dispatch.py)
  add_custom_command(OUTPUT ${out} COMMAND python3 ${gen} ${out} ${D_ROWS} DEPENDS ${gen}
                     COMMENT "Dispatch table of ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()
