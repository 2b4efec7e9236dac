// The compiled bodies of Asio and Beast for the whole process.
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
