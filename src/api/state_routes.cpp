#include "api/state_routes.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "analytics/dataset.h"
#include "analytics/reports.h"
#include "api/body.h"
#include "app/storage_usage.h"
#include "cloud/analysis.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/local_time.h"
#include "journal/cscalp_import.h"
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

// Trade records are built on several threads once a journal holds this many trades.
constexpr std::size_t kTradesPerWorker = 256;
constexpr unsigned kMaxWorkers = 8;

constexpr int kDefaultContextAfterSec = 60;

std::string text_field(const object& record, std::string_view key) {
  const auto* field = record.if_contains(key);
  return field != nullptr && field->is_string() ? std::string(field->get_string()) : std::string();
}

double number_field(const object& record, std::string_view key) {
  const auto* field = record.if_contains(key);
  if (field == nullptr) return 0;
  if (field->is_double()) return field->get_double();
  if (field->is_int64()) return static_cast<double>(field->get_int64());
  if (field->is_uint64()) return static_cast<double>(field->get_uint64());
  return 0;
}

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
};

JournalTables read_tables(journal::Connection& db) {
  JournalTables tables;
  auto reviews = db.prepare("SELECT * FROM reviews");
  while (reviews.step()) {
    object row = reviews.row_object();
    std::string id = text_field(row, "trade_id");
    tables.reviews.emplace(std::move(id), std::move(row));
  }
  auto profiles = db.prepare("SELECT * FROM instrument_profiles");
  while (profiles.step()) {
    object row = profiles.row_object();
    std::string symbol = text_field(row, "symbol");
    tables.profiles.emplace(std::move(symbol), std::move(row));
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
  return tables;
}

array monitor_layout_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto parsed = json::try_parse(*text);
  if (!parsed || !parsed->is_array()) return {};
  return std::move(parsed->get_array());
}

// The record the reports work on: the trade row, its review and its venue. The page's record adds
// the rest (full_record).
object light_record(object row, const JournalTables& tables, const object*& profile_out) {
  const std::string id = text_field(row, "id");
  const std::string symbol = text_field(row, "symbol");
  const auto review = tables.reviews.find(id);
  row["review"] = review != tables.reviews.end() ? review->second : object();
  const auto profile = tables.profiles.find(symbol);
  profile_out = profile != tables.profiles.end() ? &profile->second : nullptr;
  const object fallback = profile_out ? object() : journal::default_profile(symbol);
  const object& chosen = profile_out ? *profile_out : fallback;
  row["venue"] = chosen.contains("venue") ? chosen.at("venue") : value(nullptr);
  row["asset_class"] = chosen.contains("asset_class") ? chosen.at("asset_class") : value(nullptr);
  row["currency"] = chosen.contains("currency") ? chosen.at("currency") : value(nullptr);
  return row;
}

// The page's trade record, keys in their order; `session` last, as the analytics report sets it.
object full_record(const object& light, const object* profile, const JournalTables& tables,
                   market::FeatureLayer& layers) {
  object record;
  record.reserve(light.size() + 10);
  for (const auto& field : light) {
    if (field.key() == "session" || field.key() == "rapid_after_loss") continue;
    record.emplace(field.key(), field.value());
  }
  record["profile"] = profile ? *profile : journal::default_profile(text_field(light, "symbol"));
  const std::string entry_at = text_field(light, "entry_at");
  const std::string exit_at = text_field(light, "exit_at");
  record["holding_seconds"] = seconds_between(entry_at, exit_at);
  record["entry_hour"] = parse_iso_datetime(entry_at)->wall.hour;
  record["rapid_after_loss"] = light.at("rapid_after_loss");
  record["layers"] = layers.compute(light);
  value context_after_sec = kDefaultContextAfterSec;
  array layout;
  if (const std::string video_id = text_field(light, "video_id"); !video_id.empty()) {
    if (const auto settings = tables.video_settings.find(video_id); settings != tables.video_settings.end()) {
      context_after_sec = settings->second.context_after_sec;
      layout = monitor_layout_of(settings->second.monitor_layout_json);
    }
  }
  record["context_after_sec"] = std::move(context_after_sec);
  record["monitor_layout"] = std::move(layout);
  const auto snapshots = tables.snapshots.find(text_field(light, "id"));
  record["snapshots"] = snapshots != tables.snapshots.end() ? snapshots->second : array();
  record["session"] = light.at("session");
  return record;
}

// True for the trades that began within 60 seconds after a losing trade ended, over `kept` in
// ascending entry order (equal entries keep their order in `kept`).
void mark_rapid_after_loss(const analytics::TradeRefs& kept) {
  analytics::TradeRefs ascending = kept;
  std::stable_sort(ascending.begin(), ascending.end(), [](const object* a, const object* b) {
    return text_field(*a, "entry_at") < text_field(*b, "entry_at");
  });
  for (std::size_t i = 0; i < ascending.size(); ++i) (*ascending[i])["rapid_after_loss"] = false;
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    const object& previous = *ascending[i - 1];
    object& current = *ascending[i];
    if (number_field(previous, "net_pnl") >= 0) continue;
    const double gap = seconds_between(text_field(previous, "exit_at"), text_field(current, "entry_at"));
    if (gap >= 0 && gap <= 60) current["rapid_after_loss"] = true;
  }
}

object summary_of(const analytics::TradeRefs& kept) {
  double pnl = 0;
  std::int64_t wins = 0;
  std::int64_t with_video = 0;
  std::int64_t moex = 0;
  std::int64_t crypto = 0;
  for (const object* trade : kept) {
    const double net = number_field(*trade, "net_pnl");
    pnl += net;
    wins += net > 0 ? 1 : 0;
    with_video += text_field(*trade, "video_id").empty() ? 0 : 1;
    const std::string venue = text_field(*trade, "venue");
    moex += venue == "MOEX" ? 1 : 0;
    crypto += venue == "CRYPTO" ? 1 : 0;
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
  return summary;
}

value latest_model(journal::Connection& db) {
  auto newest = db.prepare(
      "SELECT id, created_at, train_count, test_count, metrics_json, status FROM model_runs "
      "ORDER BY created_at DESC LIMIT 1");
  if (!newest.step()) return nullptr;
  return newest.row_object();
}

// Builds and writes the page's record of every kept trade, spread over worker threads that each
// read the market data through their own connection. Returns the JSON text of each record.
std::vector<std::string> write_records(const std::filesystem::path& db_path,
                                       const analytics::TradeRefs& kept,
                                       const std::vector<const object*>& profiles,
                                       const JournalTables& tables) {
  std::vector<std::string> texts(kept.size());
  if (kept.empty()) return texts;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(
      (kept.size() + kTradesPerWorker - 1) / kTradesPerWorker, 1, std::min(hardware, kMaxWorkers)));
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  const auto work = [&](unsigned worker) {
    try {
      auto db = journal::Connection::open(db_path, journal::OpenMode::ReadOnly);
      market::FeatureLayer layers(db);
      constexpr std::size_t kBatch = 32;
      for (std::size_t start = next.fetch_add(kBatch); start < kept.size(); start = next.fetch_add(kBatch)) {
        const std::size_t end = std::min(kept.size(), start + kBatch);
        for (std::size_t i = start; i < end; ++i) {
          texts[i] = json::write(full_record(*kept[i], profiles[i], tables, layers), json::kSpaced);
        }
      }
    } catch (...) {
      errors[worker] = std::current_exception();
      next.store(kept.size());
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned worker = 1; worker < workers; ++worker) threads.emplace_back(work, worker);
    work(0);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return texts;
}

// The answer's JSON text with the trade records' texts in place of its empty `trades` list, which
// is its first key.
std::string splice_trades(const object& answer, const std::vector<std::string>& records) {
  const std::string rest = json::write(answer, json::kSpaced);
  constexpr std::string_view kEmptyTrades = "{\"trades\": []";
  if (rest.compare(0, kEmptyTrades.size(), kEmptyTrades) != 0) {
    throw Failure("the state answer does not begin with its trades");
  }
  std::size_t size = rest.size();
  for (const auto& record : records) size += record.size() + 2;
  std::string text;
  text.reserve(size);
  text += "{\"trades\": [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ", ";
    text += records[i];
  }
  text += "]";
  text.append(rest, kEmptyTrades.size(), std::string::npos);
  return text;
}

}  // namespace

void get_state(Exchange& exchange, const Services& services) {
  const std::string period = period_of(exchange.target());
  auto db = journal::connect(services.journal.db);
  journal::ensure_profiles(db, services.journal);

  // The trade rows newest first, each with its review and venue.
  const JournalTables tables = read_tables(db);
  std::vector<object> records;
  std::vector<const object*> profile_of;
  {
    auto trades = db.prepare("SELECT * FROM trades ORDER BY entry_at DESC");
    while (trades.step()) {
      const object* profile = nullptr;
      records.push_back(light_record(trades.row_object(), tables, profile));
      records.back()["rapid_after_loss"] = false;
      profile_of.push_back(profile);
    }
  }
  analytics::TradeRefs all;
  all.reserve(records.size());
  for (auto& record : records) all.push_back(&record);

  // The period, then what depends on the order of the kept trades.
  const analytics::TradeRefs kept = analytics::filter_trades_period(all, period);
  mark_rapid_after_loss(kept);
  const object summary = summary_of(kept);
  const value model = latest_model(db);

  object storage = app::storage_status(*services.paths, *services.settings_at_start);
  storage["migration"] = app::to_json(*services.migration);
  object performance = analytics::performance_report(kept);
  array instruments = analytics::instrument_report(kept);
  object analytics_report = analytics::analytics_report(kept);
  value training = services.analysis->training_readiness(kept);
  array monitors = recording::monitors();
  object recording = services.recorder->recording_status(services.journal.now());
  array watchlist;
  for (auto& symbol : market::default_crypto_symbols(db)) watchlist.emplace_back(symbol);
  array moex_watchlist;
  for (auto& symbol : market::default_moex_symbols(db, services.journal)) moex_watchlist.emplace_back(symbol);
  object coach = services.analysis->coach_report(kept);
  object consilium = services.analysis->consilium_report(kept);
  object risk = journal::cscalp_risk_status(db);
  const journal::CscalpAutoState auto_state = services.cscalp_auto->state();

  // The page's records of the kept trades, built after the reports so that each carries its session.
  std::vector<const object*> kept_profiles;
  kept_profiles.reserve(kept.size());
  for (const object* record : kept) {
    kept_profiles.push_back(profile_of[static_cast<std::size_t>(record - records.data())]);
  }
  const std::vector<std::string> texts = write_records(services.journal.db, kept, kept_profiles, tables);

  object answer;
  answer["trades"] = array();
  answer["period"] = period;
  answer["storage"] = std::move(storage);
  answer["summary"] = summary;
  answer["performance"] = std::move(performance);
  answer["instruments"] = std::move(instruments);
  answer["analytics"] = std::move(analytics_report);
  answer["training"] = std::move(training);
  answer["latest_model"] = model;
  answer["monitors"] = std::move(monitors);
  answer["recording"] = std::move(recording);
  answer["watchlist"] = std::move(watchlist);
  answer["moex_watchlist"] = std::move(moex_watchlist);
  answer["coach"] = std::move(coach);
  answer["consilium"] = std::move(consilium);
  answer["cscalp_risk"] = std::move(risk);
  answer["cscalp_auto"] = object{
      {"last_result", auto_state.last_result},
      {"last_error", auto_state.last_error ? value(*auto_state.last_error) : value(nullptr)},
  };
  const std::string text = splice_trades(answer, texts);
  db.close();
  send_json_text(exchange, text);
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

}  // namespace kavrel::api
