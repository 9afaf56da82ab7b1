# Header only: answer/answer.hpp.
