#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which events quillmere-tail prints. Each option given must match (a value of any one of its
// values); an option not given matches everything.
class EventFilter {
 public:
  // How a --collection value is read.
  enum class Collections {
    Prefixes,  // each a prefix of the collection's text: the tail's own filter
    Nsids,     // an NSID, or a prefix ending in ".*": as the service reads them
  };

  EventFilter(std::vector<std::string> kinds, const std::vector<std::string>& dids,
              const std::vector<std::string>& collections,
              Collections read_as = Collections::Prefixes);

  bool empty() const {
    return kinds_.empty() && dids_.empty() && collection_prefixes_.empty() &&
           collection_names_.empty();
  }

  // `event` is the service's compact JSON; an event of another shape never matches a filter.
  bool matches(std::string_view event) const;

 private:
  std::vector<std::string> kinds_;
  // As the service encodes them, without the quotes: compared with the event's bytes as they are.
  std::vector<std::string> dids_;
  std::vector<std::string> collection_prefixes_;
  std::vector<std::string> collection_names_;  // matched whole
};
