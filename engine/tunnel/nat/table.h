// The tunnel's UDP flow table: one entry per client socket (keyed by its address text), and the
// write-back proxy through which a flow's replies go to where its latest datagram came from.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "engine/constant/tunnel.h"

namespace veyra::tunnel::nat {

class Table final : public constant::NatTable {
 public:
  // The key's sender and true, or a new entry with the maker's sender and false. The maker runs
  // at most once per new key even when many tasks ask for it at the same time.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(const std::string& key) override;

  bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr,
                       std::shared_ptr<constant::PacketConn> conn) override;
  std::shared_ptr<constant::PacketConn> GetForLocalConn(const std::string& lAddr,
                                                        const std::string& rAddr) override;
  void DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) override;
  std::pair<std::shared_ptr<std::condition_variable_any>, bool> GetOrCreateLockForLocalConn(
      const std::string& lAddr, const std::string& key) override;
  void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) override;
  void RangeForLocalConn(
      const std::string& lAddr,
      const std::function<bool(const std::string&, const std::shared_ptr<constant::PacketConn>&)>&
          f) override;

 private:
  struct Entry {
    constant::PacketSenderPtr sender;
    std::mutex mu;  // guards the two maps
    std::map<std::string, std::shared_ptr<constant::PacketConn>> localConns;
    std::map<std::string, std::shared_ptr<std::condition_variable_any>> localLocks;
  };
  std::shared_ptr<Entry> GetEntry(const std::string& key) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> mapping_;
};

std::unique_ptr<Table> New();

// Each WriteBack goes to one whole target, the old or the new one, even while it is replaced.
class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(std::shared_ptr<constant::WriteBacker> wb) : wb_(std::move(wb)) {}
  constant::Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                                const constant::Addr& from) override;
  // The whole batch goes to one target.
  constant::Task<Result<void>> WriteBackBatch(
      std::span<const constant::WriteBackDatagram> batch) override;
  void UpdateWriteBack(std::shared_ptr<constant::WriteBacker> wb) override {
    wb_.store(std::move(wb));
  }

 private:
  std::atomic<std::shared_ptr<constant::WriteBacker>> wb_;
};

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(std::shared_ptr<constant::WriteBacker> wb);

}  // namespace veyra::tunnel::nat
