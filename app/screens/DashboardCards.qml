pragma Singleton
// The dashboard's card views by their tile's view id. A view id without a component here is
// drawn as a card frame with its header at the card's height (`headers`). The card views are
// made by URL (they import this module, which holds this singleton), owned by it.
import QtQuick
import Veyra.Widgets

QtObject {
    id: cards
    // View id -> Component of the card view.
    readonly property var views: ({
        SubscriptionCard: subscriptionCard,
        NetworkSpeedCard: networkSpeedCard,
        OutboundModeCard: outboundModeCard,
        TrafficUsageCard: trafficUsageCard,
        NetworkDetectionCard: networkDetectionCard,
        TunCard: tunCard,
        SystemProxyCard: systemProxyCard,
        IntranetIpCard: intranetIpCard,
        MemoryInfoCard: memoryInfoCard
    })
    // View id -> the stand-in's header text key, icon code point and height.
    readonly property var headers: ({
        NetworkSpeedCard: { key: "networkSpeed", icon: 0xECD6, height: 134 },
        OutboundModeCard: { key: "outboundMode", icon: 0xE82A, height: 184 },
        TrafficUsageCard: { key: "trafficUsage", icon: 0xE1B3, height: 184 },
        NetworkDetectionCard: { key: "networkDetection", icon: 0, height: 84 },
        TunCard: { key: "tun", icon: 0xE5F7, height: 84 },
        SystemProxyCard: { key: "systemProxy", icon: 0xE5A1, height: 84 },
        IntranetIpCard: { key: "intranetIP", icon: 0xE1CB, height: 84 },
        MemoryInfoCard: { key: "memoryInfo", icon: 0xE3DB, height: 184 }
    })

    readonly property Component networkSpeedCard: Qt.createComponent("NetworkSpeedCard.qml", Component.PreferSynchronous, cards)
    readonly property Component outboundModeCard: Qt.createComponent("OutboundModeCard.qml", Component.PreferSynchronous, cards)
    readonly property Component trafficUsageCard: Qt.createComponent("TrafficUsageCard.qml", Component.PreferSynchronous, cards)
    readonly property Component networkDetectionCard: Qt.createComponent("NetworkDetectionCard.qml", Component.PreferSynchronous, cards)
    readonly property Component tunCard: Qt.createComponent("TunCard.qml", Component.PreferSynchronous, cards)
    readonly property Component systemProxyCard: Qt.createComponent("SystemProxyCard.qml", Component.PreferSynchronous, cards)
    readonly property Component intranetIpCard: Qt.createComponent("IntranetIpCard.qml", Component.PreferSynchronous, cards)
    readonly property Component memoryInfoCard: Qt.createComponent("MemoryInfoCard.qml", Component.PreferSynchronous, cards)

    // The account's card; empty until the account lands.
    readonly property Component subscriptionCard: Component { Item {} }
}
