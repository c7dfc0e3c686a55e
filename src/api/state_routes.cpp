#include "api/state_routes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "analytics/dataset.h"
#include "analytics/reports.h"
#include "api/body.h"
#include "app/journal_check.h"
#include "app/storage_usage.h"
#include "cloud/analysis.h"
#include "common/errors.h"
#include "common/json_fields.h"
#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/cscalp_import.h"
#include "journal/money.h"
#include "journal/profiles.h"
#include "journal/risk.h"
#include "market/collector.h"
#include "market/feature_layer.h"
#include "recording/monitors.h"
#include "recording/session.h"

namespace kavrel::api {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Each worker thread of the trade records takes on at least this many trades, and there are at
// most this many workers.
constexpr std::size_t kTradesPerWorker = 48;
constexpr unsigned kMaxWorkers = 16;

constexpr int kDefaultContextAfterSec = 60;

using json::number_at;
using json::text_at;

std::string text_field(const object& record, std::string_view key) { return std::string(text_at(record, key)); }

// The first value of `period` in the query; "all" when it is absent or empty.
std::string period_of(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return "all";
  for (const auto& param : url->params()) {
    if (param.key == "period") return param.value.empty() ? "all" : std::string(param.value);
  }
  return "all";
}

// What the journal holds besides the trades, read once per request and looked up per trade.
struct JournalTables {
  std::unordered_map<std::string, object> reviews;
  std::unordered_map<std::string, object> profiles;
  struct VideoSettings {
    value context_after_sec;
    std::optional<std::string> monitor_layout_json;
  };
  std::unordered_map<std::string, VideoSettings> video_settings;
  std::unordered_map<std::string, array> snapshots;  // in ascending offset order
  journal::PointValues point_values;
};

// The tables that decide each trade's money result, read before anything else.
void read_money_tables(journal::Connection& db, JournalTables& tables) {
  auto profiles = db.prepare("SELECT * FROM instrument_profiles");
  while (profiles.step()) {
    object row = profiles.row_object();
    std::string symbol = text_field(row, "symbol");
    tables.profiles.emplace(std::move(symbol), std::move(row));
  }
  tables.point_values = journal::read_point_values(db);
}

void read_tables(journal::Connection& db, JournalTables& tables) {
  auto reviews = db.prepare("SELECT * FROM reviews");
  while (reviews.step()) {
    object row = reviews.row_object();
    std::string id = text_field(row, "trade_id");
    tables.reviews.emplace(std::move(id), std::move(row));
  }
  auto settings = db.prepare("SELECT video_id, context_after_sec, monitor_layout_json FROM video_settings");
  while (settings.step()) {
    tables.video_settings.emplace(settings.text(0).value_or(""),
                                  JournalTables::VideoSettings{settings.value(1), settings.text(2)});
  }
  auto artifacts = db.prepare(
      "SELECT trade_id, id, kind, offset_sec FROM trade_artifacts ORDER BY trade_id, offset_sec");
  while (artifacts.step()) {
    const std::string id = artifacts.text(1).value_or("");
    tables.snapshots[artifacts.text(0).value_or("")].push_back(object{
        {"id", artifacts.value(1)},
        {"kind", artifacts.value(2)},
        {"offset_sec", artifacts.value(3)},
        {"url", "/snapshot/" + id},
    });
  }
}

array monitor_layout_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto parsed = json::try_parse(*text);
  if (!parsed || !parsed->is_array()) return {};
  return std::move(parsed->get_array());
}

// One trade of the journal as the request reads it. `light` holds what the reports and the
// analysis read; the page's full record is built from `row` on a worker thread.
struct TradeEntry {
  object row;                      // every column of `trades`, in column order
  const object* review = nullptr;  // the `reviews` row; null for none
  const object* profile = nullptr; // the instrument profile, or the default one
  const journal::PointValue* point_value = nullptr;  // null when the journal has none
  journal::TradeMoney money;
  object light;
  bool rapid_after_loss = false;
  market::PriorDay prior_day;
};

// The day so far of every trade (newest first): how many trades began earlier on the same date, and
// what those of its own money currency added up to (0 when none). Roubles and USDT are never added.
void set_prior_days(std::vector<TradeEntry>& trades) {
  struct Sum {
    std::optional<std::string_view> currency;
    double pnl = 0;
    bool any = false;
  };
  std::string_view date;
  std::int64_t count = 0;
  std::vector<Sum> sums;  // one per money currency met this date
  // Oldest first; trades that began at the same moment all see the sum before the first of them.
  for (std::size_t end = trades.size(); end > 0;) {
    const std::string_view entry_at = text_at(trades[end - 1].row, "entry_at");
    std::size_t begin = end - 1;
    while (begin > 0 && text_at(trades[begin - 1].row, "entry_at") == entry_at) --begin;
    if (entry_at.substr(0, 10) != date) {
      date = entry_at.substr(0, 10);
      count = 0;
      sums.clear();
    }
    const auto sum_of = [&sums](std::optional<std::string_view> currency) -> Sum& {
      for (Sum& sum : sums) {
        if (sum.currency == currency) return sum;
      }
      return sums.emplace_back(Sum{currency});
    };
    for (std::size_t i = end; i-- > begin;) {
      const Sum& sum = sum_of(journal::venue_currency(text_at(*trades[i].profile, "venue")));
      trades[i].prior_day.trades = count;
      trades[i].prior_day.pnl = sum.any ? value(sum.pnl) : value(0);
    }
    for (std::size_t i = end; i-- > begin;) {
      ++count;
      const journal::TradeMoney& money = trades[i].money;
      if (!money.pnl) continue;
      Sum& sum = sum_of(money.currency);
      sum.pnl += *money.pnl;
      sum.any = true;
    }
    end = begin;
  }
}

// The keys of the trade record that the reports and the analysis views read.
constexpr std::string_view kLightKeys[] = {"id",       "symbol",  "direction", "entry_price", "exit_price",
                                           "entry_at", "exit_at", "net_pnl",   "gross_pnl",   "fee",
                                           "video_id"};
// The part of the market context that the analysis views read.
constexpr std::string_view kAnalysisLayerKeys[] = {"market_data_available", "entry_mid_bps",
                                                   "pre_volatility_bps",    "pre_return_bps",
                                                   "pre_spread_bps",        "pre_delta",
                                                   "prior_day_pnl"};

value field_or_null(const object& record, std::string_view key) {
  const auto* field = record.if_contains(key);
  return field ? *field : value(nullptr);
}

// `pnl_money` and `money_currency` of the trade.
void add_money(object& record, const TradeEntry& trade) {
  const journal::TradeMoney& money = trade.money;
  record["pnl_money"] = money.pnl ? value(*money.pnl) : value(nullptr);
  record["money_currency"] = money.currency ? value(*money.currency) : value(nullptr);
}

// The sign of a trade's result: its money, else its points.
double result_of(const TradeEntry& trade) {
  return trade.money.pnl ? *trade.money.pnl : number_at(trade.row, "gross_pnl");
}

// The page's trade record, keys in their order.
object full_record(const TradeEntry& trade, const JournalTables& tables, object layers) {
  static const object kNoReview;
  object record;
  record.reserve(trade.row.size() + 17);
  for (const auto& field : trade.row) {
    if (field.key() != "broker_pnl") record.emplace(field.key(), field.value());
  }
  record["review"] = trade.review ? *trade.review : kNoReview;
  const object& profile = *trade.profile;
  record["venue"] = field_or_null(profile, "venue");
  record["asset_class"] = field_or_null(profile, "asset_class");
  record["currency"] = field_or_null(profile, "currency");
  record["profile"] = profile;
  const std::string entry_at = text_field(trade.row, "entry_at");
  record["holding_seconds"] = seconds_between(entry_at, text_field(trade.row, "exit_at"));
  record["entry_hour"] = parse_iso_datetime(entry_at)->wall.hour;
  record["rapid_after_loss"] = trade.rapid_after_loss;
  record["layers"] = std::move(layers);
  value context_after_sec = kDefaultContextAfterSec;
  array layout;
  if (const std::string video_id = text_field(trade.row, "video_id"); !video_id.empty()) {
    if (const auto settings = tables.video_settings.find(video_id); settings != tables.video_settings.end()) {
      context_after_sec = settings->second.context_after_sec;
      layout = monitor_layout_of(settings->second.monitor_layout_json);
    }
  }
  record["context_after_sec"] = std::move(context_after_sec);
  record["monitor_layout"] = std::move(layout);
  const auto snapshots = tables.snapshots.find(text_field(trade.row, "id"));
  record["snapshots"] = snapshots != tables.snapshots.end() ? snapshots->second : array();
  record["session"] = analytics::session_name(record);
  record["broker_pnl"] = field_or_null(trade.row, "broker_pnl");
  add_money(record, trade);
  record["moex_futures"] = trade.money.futures;
  record["point_value"] = journal::point_value_json(trade.point_value);
  return record;
}

// True for the trades that began within 60 seconds after a losing trade ended, over `kept` in
// ascending entry order (equal entries keep their order in `kept`).
void mark_rapid_after_loss(const std::vector<TradeEntry*>& kept) {
  std::vector<TradeEntry*> ascending = kept;
  const auto entry_of = [](const TradeEntry* trade) {
    const auto* field = trade->row.if_contains("entry_at");
    return field && field->is_string() ? std::string_view(field->get_string()) : std::string_view();
  };
  std::stable_sort(ascending.begin(), ascending.end(),
                   [&](const TradeEntry* a, const TradeEntry* b) { return entry_of(a) < entry_of(b); });
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    const object& previous = ascending[i - 1]->row;
    if (result_of(*ascending[i - 1]) >= 0) continue;
    const double gap = seconds_between(text_field(previous, "exit_at"), entry_of(ascending[i]));
    if (gap >= 0 && gap <= 60) ascending[i]->rapid_after_loss = true;
  }
}

object summary_of(const analytics::TradeRefs& kept) {
  double pnl = 0;
  double rub = 0;
  double usdt = 0;
  std::int64_t points_only = 0;
  std::int64_t wins = 0;
  std::int64_t with_video = 0;
  std::int64_t moex = 0;
  std::int64_t crypto = 0;
  for (const object* trade : kept) {
    const double net = number_at(*trade, "net_pnl");
    pnl += net;
    wins += net > 0 ? 1 : 0;
    with_video += text_field(*trade, "video_id").empty() ? 0 : 1;
    const std::string venue = text_field(*trade, "venue");
    moex += venue == "MOEX" ? 1 : 0;
    crypto += venue == "CRYPTO" ? 1 : 0;
    const auto money = json::number_value(trade->if_contains("pnl_money"));
    const std::string_view currency = text_at(*trade, "money_currency");
    if (!money) {
      ++points_only;
    } else if (currency == "RUB") {
      rub += *money;
    } else if (currency == "USDT") {
      usdt += *money;
    }
  }
  const auto count = static_cast<std::int64_t>(kept.size());
  object summary;
  summary["count"] = count;
  if (kept.empty()) {
    summary["pnl"] = 0;
    summary["win_rate"] = 0;
  } else {
    summary["pnl"] = pnl;
    summary["win_rate"] = static_cast<double>(wins) / static_cast<double>(count) * 100.0;
  }
  summary["with_video"] = with_video;
  summary["moex"] = moex;
  summary["crypto"] = crypto;
  summary["pnl_by_currency"] = object{{"RUB", rub}, {"USDT", usdt}};
  summary["points_only"] = points_only;
  return summary;
}

value latest_model(journal::Connection& db) {
  auto newest = db.prepare(
      "SELECT id, created_at, train_count, test_count, metrics_json, status FROM model_runs "
      "ORDER BY created_at DESC LIMIT 1");
  if (!newest.step()) return nullptr;
  return newest.row_object();
}

// Builds and writes the page's record of every kept trade on worker threads while the request's
// thread does its other work. First the market context of every trade, each worker reading through
// a connection of its own; then, once the request's thread has read the rest of the journal
// (assemble), the records themselves. The request's thread joins in through finish(), which
// returns once every record is written.
class RecordWriter {
 public:
  RecordWriter(const std::filesystem::path& db_path, const std::vector<TradeEntry*>& kept)
      : db_path_(db_path), kept_(kept), layers_(kept.size()), texts_(kept.size()), analysis_(kept.size()) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = (kept.size() + kTradesPerWorker - 1) / kTradesPerWorker;
    // One processor stays with the request's thread, which joins in at the end.
    auto workers = std::min<std::size_t>(wanted, std::min(std::max(hardware, 2u) - 1, kMaxWorkers));
    errors_.resize(std::max<std::size_t>(workers, 1));
    // The request's own thread is worker 0; the others start now.
    for (std::size_t worker = 1; worker < workers; ++worker) {
      threads_.emplace_back([this, worker] {
        compute_layers(worker);
        write_records(worker);
      });
    }
  }
  ~RecordWriter() {
    next_layer_.store(kept_.size());
    next_record_.store(kept_.size());
    release(nullptr);
    threads_.clear();
  }

  // Lets the workers go on to the records, which need the rest of the journal.
  void assemble(const JournalTables& tables) { release(&tables); }

  // Takes part in the work, waits for the other workers and rethrows the first error.
  void finish() {
    compute_layers(0);
    write_records(0);
    threads_.clear();
    for (const auto& error : errors_) {
      if (error) std::rethrow_exception(error);
    }
  }

  const std::vector<std::string>& texts() const { return texts_; }
  // The analysis part of each record's layers, in the order of the kept trades.
  std::vector<object>& analysis_layers() { return analysis_; }

 private:
  static constexpr std::size_t kBatch = 16;

  void compute_layers(std::size_t worker) {
    try {
      if (next_layer_.load() >= kept_.size()) return;
      auto db = journal::Connection::open(db_path_, journal::OpenMode::ReadOnlyBulk);
      market::FeatureLayer layers(db);
      for (std::size_t start = next_layer_.fetch_add(kBatch); start < kept_.size();
           start = next_layer_.fetch_add(kBatch)) {
        // One read transaction per batch: no lock taken and released for every query, yet short
        // enough that a writer waiting for the journal gets in between.
        journal::Transaction read(db);
        for (std::size_t i = start; i < std::min(kept_.size(), start + kBatch); ++i) {
          layers_[i] = layers.compute(kept_[i]->row, &kept_[i]->prior_day);
          if (layers_done_.fetch_add(1) + 1 == kept_.size()) {
            // Taken so that a worker that is about to wait cannot miss the notification.
            { std::lock_guard lock(mutex_); }
            released_.notify_all();
          }
        }
        read.commit();
      }
    } catch (...) {
      fail(worker);
    }
  }

  void write_records(std::size_t worker) {
    try {
      // Every layer must be there before the records that use it are written.
      {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] {
          return aborted_ || (tables_ != nullptr && layers_done_.load() == kept_.size());
        });
        if (aborted_) return;
      }
      for (std::size_t start = next_record_.fetch_add(kBatch); start < kept_.size();
           start = next_record_.fetch_add(kBatch)) {
        for (std::size_t i = start; i < std::min(kept_.size(), start + kBatch); ++i) {
          for (const std::string_view key : kAnalysisLayerKeys) analysis_[i][key] = field_or_null(layers_[i], key);
          texts_[i] = json::write(full_record(*kept_[i], *tables_, std::move(layers_[i])), json::kSpaced);
        }
      }
    } catch (...) {
      fail(worker);
    }
  }

  void release(const JournalTables* tables) {
    {
      std::lock_guard lock(mutex_);
      if (tables != nullptr) {
        tables_ = tables;
      } else {
        aborted_ = true;
      }
    }
    released_.notify_all();
  }

  void fail(std::size_t worker) {
    errors_[worker] = std::current_exception();
    next_layer_.store(kept_.size());
    next_record_.store(kept_.size());
    release(nullptr);
  }

  const std::filesystem::path& db_path_;
  const std::vector<TradeEntry*>& kept_;
  std::vector<object> layers_;
  std::vector<std::string> texts_;
  std::vector<object> analysis_;
  std::vector<std::exception_ptr> errors_;
  std::atomic<std::size_t> next_layer_{0};
  std::atomic<std::size_t> next_record_{0};
  std::atomic<std::size_t> layers_done_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  const JournalTables* tables_ = nullptr;  // guarded by mutex_
  bool aborted_ = false;                   // guarded by mutex_
  std::vector<std::jthread> threads_;      // last: joined before the rest goes
};


}  // namespace

void get_state(Exchange& exchange, const Services& services) {
  const std::string period = period_of(exchange.target());
  auto db = journal::connect(services.journal.db);
  journal::ensure_profiles(db, services.journal);

  // Every trade, newest first; the period; what depends on the order of the kept trades.
  std::vector<TradeEntry> trades;
  {
    auto select = db.prepare("SELECT * FROM trades ORDER BY entry_at DESC");
    while (select.step()) trades.emplace_back().row = select.row_object();
  }
  // Every trade's profile and money result first: the day so far of each trade needs them.
  JournalTables tables;
  read_money_tables(db, tables);
  std::unordered_map<std::string, object> default_profiles;
  for (TradeEntry& trade : trades) {
    const std::string symbol = text_field(trade.row, "symbol");
    if (const auto profile = tables.profiles.find(symbol); profile != tables.profiles.end()) {
      trade.profile = &profile->second;
    } else {
      trade.profile = &default_profiles.try_emplace(symbol, journal::default_profile(symbol)).first->second;
    }
    if (const auto point = tables.point_values.find(symbol); point != tables.point_values.end()) {
      trade.point_value = &point->second;
    }
    trade.money = journal::trade_money(trade.row, text_at(*trade.profile, "venue"), trade.point_value);
  }
  set_prior_days(trades);
  analytics::TradeRefs rows;
  rows.reserve(trades.size());
  std::unordered_map<const object*, TradeEntry*> entry_of;
  for (TradeEntry& trade : trades) {
    rows.push_back(&trade.row);
    entry_of.emplace(&trade.row, &trade);
  }
  std::vector<TradeEntry*> kept;
  for (const object* row : analytics::filter_trades_period(rows, period)) kept.push_back(entry_of.at(row));

  // The market context of the kept trades is computed on worker threads from here on.
  RecordWriter writer(services.journal.db, kept);
  mark_rapid_after_loss(kept);

  // Reviews, recording settings and snapshots, then the records the reports read.
  read_tables(db, tables);
  for (TradeEntry* trade : kept) {
    const std::string id = text_field(trade->row, "id");
    if (const auto review = tables.reviews.find(id); review != tables.reviews.end()) trade->review = &review->second;
  }
  writer.assemble(tables);
  analytics::TradeRefs light;
  light.reserve(kept.size());
  for (TradeEntry* trade : kept) {
    for (const std::string_view key : kLightKeys) trade->light[key] = field_or_null(trade->row, key);
    trade->light["venue"] = field_or_null(*trade->profile, "venue");
    trade->light["currency"] = field_or_null(*trade->profile, "currency");
    trade->light["review"] = trade->review ? *trade->review : object();
    trade->light["rapid_after_loss"] = trade->rapid_after_loss;
    add_money(trade->light, *trade);
    light.push_back(&trade->light);
  }

  const object summary = summary_of(light);
  const value model = latest_model(db);
  object storage = app::storage_status(*services.paths, *services.settings_at_start);
  storage["migration"] = app::to_json(*services.migration);
  object performance = analytics::performance_report(light);
  array instruments = analytics::instrument_report(light);
  object analytics_report = analytics::analytics_report(light);
  array monitors = recording::monitors();
  object recording = services.recorder->recording_status(services.journal.now());
  object risk = journal::cscalp_risk_status(db);
  const journal::CscalpAutoState auto_state = services.cscalp_auto->state();

  writer.finish();
  // The MOEX list brings the profiles up to date again: a write, which the workers' read
  // transactions would have held back until they ended.
  array watchlist;
  for (auto& symbol : market::default_crypto_symbols(db)) watchlist.emplace_back(symbol);
  array moex_watchlist;
  for (auto& symbol : market::default_moex_symbols(db, services.journal)) moex_watchlist.emplace_back(symbol);
  db.close();
  // The analysis views read the market context of each record.
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i]->light["layers"] = std::move(writer.analysis_layers()[i]);
  // One analysis for the three views; it never waits on the network (see current_analysis).
  cloud::AnalysisReports analysis = services.analysis->reports(light);

  object answer;
  answer["trades"] = array();
  answer["period"] = period;
  answer["storage"] = std::move(storage);
  answer["summary"] = summary;
  answer["performance"] = std::move(performance);
  answer["instruments"] = std::move(instruments);
  answer["analytics"] = std::move(analytics_report);
  answer["training"] = std::move(analysis.training);
  answer["latest_model"] = model;
  answer["monitors"] = std::move(monitors);
  answer["recording"] = std::move(recording);
  answer["watchlist"] = std::move(watchlist);
  answer["moex_watchlist"] = std::move(moex_watchlist);
  answer["coach"] = std::move(analysis.coach);
  answer["consilium"] = std::move(analysis.consilium);
  answer["cscalp_risk"] = std::move(risk);
  answer["cscalp_auto"] = object{
      {"last_result", auto_state.last_result},
      {"last_error", auto_state.last_error ? value(*auto_state.last_error) : value(nullptr)},
  };
  answer["journal_damage"] = app::JournalNotice::program().to_json();
  // The records' texts take the place of the answer's empty `trades` list, its first key.
  const std::string rest = json::write(answer, json::kSpaced);
  constexpr std::string_view kEmptyTrades = "{\"trades\": []";
  if (!rest.starts_with(kEmptyTrades)) throw Failure("the state answer does not begin with its trades");
  std::vector<std::string_view> pieces;
  pieces.reserve(writer.texts().size() * 2 + 3);
  pieces.push_back("{\"trades\": [");
  for (std::size_t i = 0; i < writer.texts().size(); ++i) {
    if (i > 0) pieces.push_back(", ");
    pieces.push_back(writer.texts()[i]);
  }
  pieces.push_back("]");
  pieces.push_back(std::string_view(rest).substr(kEmptyTrades.size()));
  send_json_pieces(exchange, pieces);
}

void get_recording_status(Exchange& exchange, const Services& services) {
  send_json(exchange, services.recorder->recording_status(services.journal.now()));
}

value put_review(Exchange& exchange, const Services& services) {
  const std::string_view target = exchange.target();
  const std::string trade_id(target.substr(target.rfind('/') + 1));
  const object body = read_body_object(exchange);

  auto db = journal::connect(services.journal.db);
  journal::Transaction transaction(db, journal::TransactionKind::Immediate);
  auto upsert = db.prepare(
      "INSERT INTO reviews (trade_id, pattern, setup_quality, execution_quality, emotion, mistake, "
      "notes, tags, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(trade_id) DO UPDATE SET pattern = excluded.pattern, "
      "setup_quality = excluded.setup_quality, execution_quality = excluded.execution_quality, "
      "emotion = excluded.emotion, mistake = excluded.mistake, notes = excluded.notes, "
      "tags = excluded.tags, updated_at = excluded.updated_at");
  upsert.bind(1, trade_id);
  static constexpr std::string_view kKeys[] = {"pattern", "setup_quality", "execution_quality", "emotion",
                                               "mistake", "notes",         "tags"};
  int index = 2;
  for (const std::string_view key : kKeys) {
    const auto* field = body.if_contains(key);
    upsert.bind_json(index++, field ? *field : value(nullptr));
  }
  const Clock::time_point now = services.journal.now();
  upsert.bind(9, to_iso(to_local(now)));
  upsert.run();

  auto trade = db.prepare("SELECT * FROM trades WHERE id = ?1");
  trade.bind(1, trade_id);
  if (trade.step()) analytics::persist_feature_snapshot(db, trade.row_object(), now);
  transaction.commit();
  return object{{"ok", true}};
}

value put_point_value(Exchange& exchange, const Services& services) {
  const std::string_view target = exchange.target();
  const auto decoded = boost::urls::make_pct_string_view(target.substr(target.rfind('/') + 1));
  const std::string symbol = decoded ? utf8::to_upper(text::trim(decoded->decode())) : std::string();
  if (!journal::is_futures_code(symbol)) throw Refusal("Стоимость пункта задаётся только для фьючерсов MOEX");
  const object body = read_body_object(exchange);
  const auto* field = body.if_contains("point_value");
  if (field == nullptr) throw Refusal("Стоимость пункта должна быть положительным числом");
  std::optional<double> point_value;
  if (!field->is_null()) {
    point_value = json::number_value(field);
    if (!point_value || !std::isfinite(*point_value) || *point_value <= 0) {
      throw Refusal("Стоимость пункта должна быть положительным числом");
    }
  }
  auto db = journal::connect(services.journal.db);
  journal::Transaction transaction(db, journal::TransactionKind::Immediate);
  journal::set_trader_point_value(db, symbol, point_value, to_iso(to_local(services.journal.now())));
  transaction.commit();
  return object{{"ok", true}};
}

}  // namespace kavrel::api
