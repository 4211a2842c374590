# Include roots per window layer.
#
# kora_core offers the source tree as its include root to every target that links it, unless
# that target is marked KORA_LAYERED. A layered target sees only the folders it may use,
# through a root of links to their headers made at configure time; an include of any other
# folder (a page including the program's own windows, say) then fails to build.

# The Qt-free folders every window layer may use.
set(KORA_CORE_FOLDERS common link discovery config upgrade)

# kora_include_root(<target> <folder>...)
# Gives <target> a root that holds the headers of each folder listed: the folder's own
# headers, not those of its subfolders, so "config" does not bring in "config/gui". The root's
# path is kept in the target's KORA_INCLUDE_ROOT property.
function(kora_include_root target)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  file(REMOVE_RECURSE ${root})
  foreach(folder IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES KORA_LAYERED ON KORA_INCLUDE_ROOT ${root})
  target_include_directories(${target} PRIVATE ${root})
endfunction()
