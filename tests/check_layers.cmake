# Fails when a source folder of the effect includes a header from a folder above it: synthesis works on plain
# buffers and sees no host type, the parameter and identity declarations sit below the render pipeline, and only
# the entry points see everything.
# Run as: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake")
endif()

# Each rule: a folder, then the folders its files may not include from.
set(rules
  "api:shell,render,synthesis,entry,host,cli"
  "synthesis:shell,render,entry,host,cli"
  "shell:render,synthesis,entry,host,cli"
  "render:entry,host,cli"
  "entry:host,cli")

set(violations "")
set(scanned 0)
foreach(rule IN LISTS rules)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  string(REPLACE "," "|" forbidden "${forbidden}")
  # Scanning a folder, not listing build sources: a file added later is checked without being named here.
  file(GLOB files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(f IN LISTS files)
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*[<\"](\\.\\./)*(${forbidden})/")
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        list(APPEND violations "${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(scanned EQUAL 0)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes against the layering:\n  ${text}")
endif()
message(STATUS "${scanned} files follow the layering")
