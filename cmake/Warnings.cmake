# Project-wide warning policy: every warning is an error.
add_compile_options(-Wall -Wextra -Werror)
