# vellumbra_static_cxx_runtime(target): on Linux, links the C++ library (libstdc++) into the target so that
# loading it does not load libstdc++.so, which costs a process some 0.6 ms at start. The unwinder stays the shared
# libgcc_s, one for the whole process: an exception thrown by one copy of the C++ library (a host's callback) and
# caught by another (the plug-in's) must be unwound by the same code, or the process aborts. Builds with a
# sanitizer keep the shared C++ library by default: a module with its own copy leaves that copy's emergency
# exception buffer (71 KiB) behind when it is unloaded, which LeakSanitizer reports as a leak.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(static_cxx_default OFF)
else()
  set(static_cxx_default ON)
endif()
option(VELLUMBRA_STATIC_CXX_RUNTIME "Link libstdc++ into the renderer and the plug-in module (Linux)"
       ${static_cxx_default})
function(vellumbra_static_cxx_runtime target)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND VELLUMBRA_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
endfunction()

# VELLUMBRA_MODULE_RESOLVED: the link option that makes a Linux module's link fail on a symbol left unresolved,
# rather than its load. Not in the libFuzzer build: clang links its sanitizer runtime into the program only, and
# the modules find it there when the program loads them.
if(VELLUMBRA_FUZZ)
  set(VELLUMBRA_MODULE_RESOLVED "")
else()
  set(VELLUMBRA_MODULE_RESOLVED "-Wl,--no-undefined")
endif()

# One function for the plug-in module: no prefix, the platform's suffix, only the two entry points exported.
function(vellumbra_add_plugin name)
  add_library(${name} MODULE $<TARGET_OBJECTS:vellumbra_effect_objects>)
  target_link_libraries(${name} PRIVATE vellumbra_api)
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  # Hidden visibility and the export macro already limit the exports; the linker lists make sure that nothing
  # else (runtime pieces pulled in statically, template instances) slips out beside the two entry points.
  set(exports_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-exports)
  if(WIN32)
    set_target_properties(${name} PROPERTIES SUFFIX ".aex")
    if(MINGW)
      # The host loads one file: the compiler's runtime goes inside it rather than beside it as extra DLLs.
      target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++ -static)
    endif()
  elseif(APPLE)
    file(WRITE ${exports_dir}/exports.txt "_PluginDataEntryFunction\n_EffectMain\n")
    target_link_options(${name} PRIVATE "LINKER:-exported_symbols_list,${exports_dir}/exports.txt")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports_dir}/exports.txt)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    file(WRITE ${exports_dir}/exports.map "{\n  global:\n    PluginDataEntryFunction;\n    EffectMain;\n  local:\n    *;\n};\n")
    target_link_options(${name} PRIVATE ${VELLUMBRA_MODULE_RESOLVED} "LINKER:--version-script=${exports_dir}/exports.map")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports_dir}/exports.map)
    vellumbra_static_cxx_runtime(${name})
  endif()
endfunction()
