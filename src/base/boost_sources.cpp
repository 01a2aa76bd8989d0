// The Windows build has no compiled Boost libraries: Boost.JSON and
// Boost.URL are built here, once for the whole program.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
