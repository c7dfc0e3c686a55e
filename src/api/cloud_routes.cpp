/*
 * Gathers what the cloud services need and sends it on. Training reads the whole journal into
 * memory, adds context to each trade and passes the records to the analysis client; support builds
 * a client for one ticket from the signed-in account. Both handlers return the service's result
 * for the frame to write, and both refuse when their service object is absent.
 */
#include "api/cloud_routes.h"

#include <vector>

#include <boost/json/object.hpp>

#include "api/body.h"
#include "app/diagnostics.h"
#include "cloud/account.h"
#include "cloud/analysis.h"
#include "cloud/support.h"
#include "common/errors.h"
#include "journal/database.h"
#include "journal/profiles.h"
#include "market/feature_layer.h"

namespace kavrel::api {
namespace {

using boost::json::object;

// Every trade of the journal, oldest entry first, with only what the training payload reads
// besides the row: `review` (the row, or an empty object), `venue`, `currency`, `layers`.
std::vector<object> training_records(journal::Connection& db) {
  // One read transaction for the many small queries of the market context.
  journal::Transaction read(db);
  // The trades are read in full first, so their statement is gone before the queries for each
  // trade begin.
  std::vector<object> records;
  {
    auto trades = db.prepare("SELECT * FROM trades ORDER BY entry_at ASC");
    while (trades.step()) records.push_back(trades.row_object());
  }
  auto review = db.prepare("SELECT * FROM reviews WHERE trade_id = ?1");
  market::FeatureLayer layers(db);
  for (object& record : records) {
    // SQLite accepts new bindings only on a reset statement, and this one is reused for each
    // trade.
    review.reset();
    review.bind_json(1, record.at("id"));
    object review_row = review.step() ? review.row_object() : object();
    // The venue and layers are computed before any key is added, so both calls see the plain trade
    // row.
    object profile = journal::trade_venue(db, record);
    object trade_layers = layers.compute(record);
    record["review"] = std::move(review_row);
    // A key missing from the profile is stored as null, since operator[] inserts it.
    record["venue"] = profile["venue"];
    record["currency"] = profile["currency"];
    record["layers"] = std::move(trade_layers);
  }
  read.commit();
  return records;
}

}  // namespace

boost::json::value post_model_train(Exchange&, const Services& services) {
  if (services.analysis_client == nullptr) throw Refusal("Войдите в аккаунт Kavrel");
  auto db = journal::connect(services.journal.db);
  std::vector<object> records = training_records(db);
  cloud::TradeRecords trades;
  trades.reserve(records.size());
  // These are pointers into `records`, which must not grow or be destroyed until training returns.
  for (object& record : records) trades.push_back(&record);
  object result = services.analysis_client->train_personal_model(db, trades);
  db.close();
  return result;
}

boost::json::value post_support(Exchange& exchange, const Services& services) {
  const object body = read_body_object(exchange);
  if (services.account == nullptr) throw Refusal("Сначала войдите в аккаунт");
  // Leaving diagnostics out takes an explicit JSON false; an absent key, null, 0 or the text
  // "false" still includes them.
  const auto* include = body.if_contains("include_diagnostics");
  const bool include_diagnostics =
      !(include != nullptr && include->is_bool() && !include->get_bool());
  const cloud::SupportClient support(services.account->base_url(), *services.account, [&services] {
    return app::diagnostic_report(*services.paths, services.recording_active());
  });
  return support.cloud_support_ticket(text_of(body, "subject"), text_of(body, "message"),
                                      include_diagnostics);
}

void add_cloud_routes(Router& router, const Services& services) {
  const Services* s = &services;
  // The 201 applies when the handler returns; a refusal is answered 400.
  router.post.push_back({"/api/support", 201, [s](Exchange& e) { return post_support(e, *s); }});
  router.post.push_back(
      {"/api/model/train", 201, [s](Exchange& e) { return post_model_train(e, *s); }});
}

}  // namespace kavrel::api
