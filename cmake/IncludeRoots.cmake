# Include roots per layer.
#
# The core libraries offer the source tree as their include root to every target that links
# them, unless that target is marked KORA_LAYERED. A layered target sees only the folders it
# may use, through a root of links to their headers made at configure time; an include of any
# other folder (a page including the program's own windows, the link including the fleet)
# then fails to build. Every core library and every window layer is layered.

# The Qt-free folders every window layer may use.
set(KORA_CORE_FOLDERS common link discovery config upgrade)

# kora_include_root(<target> <folder or header>...)
# Gives <target> a root that holds the headers of each folder listed: the folder's own
# headers, not those of its subfolders, so "config" does not bring in "config/gui". An entry
# that names a header ("link/FrameCodec.h") brings in that header alone. The root's path is
# kept in the target's KORA_INCLUDE_ROOT property.
function(kora_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "\\.h$")
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${entry})
        message(FATAL_ERROR "kora_include_root(${target}): no header ${entry}")
      endif()
      get_filename_component(folder ${entry} DIRECTORY)
      set(headers ${CMAKE_SOURCE_DIR}/${entry})
    else()
      set(folder ${entry})
      file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    endif()
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES KORA_LAYERED ON KORA_INCLUDE_ROOT ${root})
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# kora_core_library(<target> HEADERS <folder or header>... [SOURCES <file>...]
#                   [USES <core library>...] [PRIVATE_HEADERS <folder or header>...])
# A static core library of one folder (or of part of one). It links the core libraries it
# USES and nothing else of the core, and its sources see HEADERS (its own), what each library
# it uses shows to its users, and PRIVATE_HEADERS, which it does not pass on. What it shows
# to its users is kept in the target's KORA_VISIBLE_HEADERS property; a library therefore sees
# the whole of the folders below it in the direction of the top CMakeLists.txt and no others.
function(kora_core_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;SOURCES;USES;PRIVATE_HEADERS")
  if(NOT arg_HEADERS OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kora_core_library(${target}): HEADERS and known arguments only")
  endif()
  add_library(${target} STATIC ${arg_SOURCES})
  target_link_libraries(${target} PUBLIC ${arg_USES} Threads::Threads)
  set(visible ${arg_HEADERS})
  foreach(used IN LISTS arg_USES)
    get_target_property(below ${used} KORA_VISIBLE_HEADERS)
    if(NOT below)
      message(FATAL_ERROR "kora_core_library(${target}): ${used} is not a core library "
                          "defined before it")
    endif()
    list(APPEND visible ${below})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_target_properties(${target} PROPERTIES KORA_VISIBLE_HEADERS "${visible}")
  kora_include_root(${target} ${visible} ${arg_PRIVATE_HEADERS})
endfunction()
