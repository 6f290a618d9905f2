# Common compile settings for every target of the project.
function(k5_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2 -Wcast-align
                                           -Wnon-virtual-dtor -Woverloaded-virtual)
  if(K5_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(K5_SANITIZE)
  add_compile_options(-fsanitize=${K5_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${K5_SANITIZE})
endif()
