# find_package(pelion_api CONFIG) gives the imported target pelion_api::pelion_api: the shared C
# library libpelion_api.so and its header pelion_api.h. What the library itself uses is linked
# into it or loaded with it, so a consumer needs no other package.
include("${CMAKE_CURRENT_LIST_DIR}/pelion_apiTargets.cmake")
