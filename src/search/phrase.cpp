#include "search/phrase.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "search/analyser.hpp"
#include "search/xapian_index.hpp"

namespace nuvrel::search {
namespace {

bool part_holds(const std::vector<std::string>& part, std::string_view word) {
    return part.size() == 1 ? part.front() == word : std::binary_search(part.begin(), part.end(), word);
}

// Walks the documents of the phrase's rarest single word and keeps those whose stored field holds
// the phrase. Every part's own term is in the query it filters, so the walk only decides.
class PhraseSource final : public Xapian::PostingSource {
public:
    PhraseSource(Field field, std::vector<std::vector<std::string>> parts) : field_(field), parts_(std::move(parts)) {}

    void init(const Xapian::Database& db) override {
        db_ = db;
        lead_.clear();
        lead_freq_ = std::numeric_limits<Xapian::doccount>::max();
        for (const auto& p : parts_) {
            if (p.size() != 1) continue;
            const std::string term = word_term(field_, p.front());
            const Xapian::doccount freq = db_.get_termfreq(term);
            if (freq < lead_freq_) {
                lead_freq_ = freq;
                lead_ = term;
            }
        }
        if (lead_.empty()) lead_freq_ = 0;
        it_ = db_.postlist_begin(lead_);
        end_ = db_.postlist_end(lead_);
        started_ = false;
        settled_ = false;
    }

    Xapian::doccount get_termfreq_min() const override { return 0; }
    Xapian::doccount get_termfreq_est() const override { return lead_freq_ / 2; }
    Xapian::doccount get_termfreq_max() const override { return lead_freq_; }

    void next(double) override {
        if (started_ && settled_ && it_ != end_) ++it_;
        started_ = true;
        settle();
    }

    void skip_to(Xapian::docid did, double) override {
        started_ = true;
        if (it_ != end_ && *it_ < did) {
            it_.skip_to(did);
            settled_ = false;
        }
        if (!settled_) settle();
    }

    bool check(Xapian::docid did, double) override {
        started_ = true;
        if (it_ != end_ && *it_ < did) {
            it_.skip_to(did);
            settled_ = false;
        }
        if (it_ == end_ || settled_) return settled_ = true;
        if (*it_ != did) return false;  // not among the lead word's documents
        if (holds(did)) return settled_ = true;
        ++it_;
        return false;
    }

    bool at_end() const override { return started_ && it_ == end_; }
    Xapian::docid get_docid() const override { return *it_; }

    Xapian::PostingSource* clone() const override { return new PhraseSource(field_, parts_); }
    std::string get_description() const override { return "PhraseSource(" + lead_ + ")"; }
    // The rest of the engine's interface, overridden so that the program names none of the
    // library's own: no weight, and never sent to another process.
    double get_weight() const override { return 0; }
    std::string name() const override { return {}; }
    std::string serialise() const override { return {}; }
    Xapian::PostingSource* unserialise(const std::string&) const override { return nullptr; }
    Xapian::PostingSource* unserialise_with_registry(const std::string&, const Xapian::Registry&) const override {
        return nullptr;
    }

private:
    // On the first document from here on that holds the phrase, or at the end.
    void settle() {
        while (it_ != end_ && !holds(*it_)) ++it_;
        settled_ = true;
    }

    bool holds(Xapian::docid did) const {
        const std::string record = db_.get_document(did, Xapian::DOC_ASSUME_VALID).get_value(kRecordValueSlot);
        return text_holds_phrase(stored_field_views(record)[static_cast<std::size_t>(field_)], parts_);
    }

    Field field_;
    std::vector<std::vector<std::string>> parts_;
    Xapian::Database db_;
    std::string lead_;
    Xapian::doccount lead_freq_ = 0;
    Xapian::PostingIterator it_, end_;
    bool started_ = false;
    // Whether `it_` is known to be on a document that holds the phrase (or at the end).
    bool settled_ = false;
};

}  // namespace

bool text_holds_phrase(std::string_view text, const std::vector<std::vector<std::string>>& parts) {
    const std::size_t n = parts.size();
    if (n == 0) return false;
    // matched[j]: the last j words were parts 0 to j-1.
    std::vector<char> matched(n + 1, 0);
    matched[0] = 1;
    bool found = false;
    for_each_token(text, [&](std::string_view word) {
        if (found) return;
        for (std::size_t j = n; j-- > 0;) matched[j + 1] = matched[j] && part_holds(parts[j], word);
        found = matched[n] != 0;
    });
    return found;
}

Xapian::Query phrase_filter(Field field, std::vector<std::vector<std::string>> parts) {
    for (auto& p : parts) std::sort(p.begin(), p.end());
    return Xapian::Query((new PhraseSource(field, std::move(parts)))->release());
}

}  // namespace nuvrel::search
