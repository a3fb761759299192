# Embeds a folder of page files (a built web front-end) into the program.
#
#   velmo_embed_folder(<target> <Function> <folder>)
#
# makes a static library <target> that defines `const http::EmbeddedFiles& <Function>()`
# (declared in http/embedded_files.h). The folder is listed again on every build by
# embed_generate.cmake, so files that a front-end build adds or removes are picked up without
# re-running cmake; the generated sources are rewritten only when something changed, so an
# unchanged folder recompiles nothing. The bytes go in through the assembler's .incbin, which
# keeps generation and compilation fast for megabytes of assets. When the folder is missing, a
# small placeholder index.html ("page not built") is embedded instead, unless
# VELMO_REQUIRE_PAGES is on (scripts/package.sh): then the build fails, so that no package is
# ever made with a placeholder page.

enable_language(ASM)

option(VELMO_REQUIRE_PAGES "Fail the build when a web front-end is not built instead of embedding a placeholder page" OFF)

set(VELMO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)
if(WIN32)
  set(VELMO_EMBED_OBJECT_FORMAT COFF)
else()
  set(VELMO_EMBED_OBJECT_FORMAT ELF)
endif()

function(velmo_embed_folder target function folder)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${target})
  set(generated ${out}/${target}.S ${out}/${target}.cpp)
  add_custom_target(${target}_generate
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT_DIR=${out} -DTARGET=${target}
            -DFUNCTION=${function} -DREQUIRE_FILES=${VELMO_REQUIRE_PAGES}
            -DOBJECT_FORMAT=${VELMO_EMBED_OBJECT_FORMAT} -P ${VELMO_EMBED_SCRIPT}
    BYPRODUCTS ${generated}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  add_dependencies(${target} ${target}_generate)
  target_link_libraries(${target} PUBLIC velmo_http)
endfunction()
