# PELKIN_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# PELKIN_SANITIZE=thread with ThreadSanitizer. Both apply to every target.
if(PELKIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PELKIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PELKIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELKIN_SANITIZE must be empty, 'address' or 'thread'")
endif()
