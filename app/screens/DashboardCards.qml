pragma Singleton
// The dashboard's card views by their tile's view id. A view id without a component here is
// drawn as a card frame with its header at the card's height (`headers`).
import QtQuick
import Veyra.Widgets
import Veyra.Screens

QtObject {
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

    readonly property Component networkSpeedCard: Component { NetworkSpeedCard {} }
    readonly property Component outboundModeCard: Component { OutboundModeCard {} }
    readonly property Component trafficUsageCard: Component { TrafficUsageCard {} }
    readonly property Component networkDetectionCard: Component { NetworkDetectionCard {} }
    readonly property Component tunCard: Component { TunCard {} }
    readonly property Component systemProxyCard: Component { SystemProxyCard {} }
    readonly property Component intranetIpCard: Component { IntranetIpCard {} }
    readonly property Component memoryInfoCard: Component { MemoryInfoCard {} }

    // The account's card; empty until the account lands.
    readonly property Component subscriptionCard: Component { Item {} }
}
