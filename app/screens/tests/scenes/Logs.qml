// The logs page's rows and the providers page's rows in their frames: wide, side by side;
// narrow, the logs above the providers.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets
import Veyra.Screens

Item {
    id: scene
    readonly property bool wide: width > 700

    GridLayout {
        anchors.fill: parent
        columns: scene.wide ? 2 : 1
        columnSpacing: 0
        rowSpacing: 0

        CommonScaffold {
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: "Logs"
            Column {
                anchors.fill: parent
                Repeater {
                    model: [
                        { payload: "[DNS] resolve example.org failed: i/o timeout on 8.8.8.8:53, trying the fallback group", time: "2024-05-01 09:30:05.123", level: "warning" },
                        { payload: "[TCP] 127.0.0.1:53012 --> www.example.com:443 match DomainSuffix(example.com) using Proxy[HK 01]", time: "2024-05-01 09:30:04.998201", level: "info" },
                        { payload: "", time: "2024-05-01 09:30:04.500", level: "error" }
                    ]
                    LogItem {
                        width: parent.width
                        height: implicitHeight
                        payload: modelData.payload
                        time: modelData.time
                        level: modelData.level
                    }
                }
            }
        }
        CommonScaffold {
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: "Providers"
            SectionListView {
                id: providers
                anchors.fill: parent
                entries: DialogLayout.buildSectionRows([
                    { name: "Subscription A", info: "3 Days Ago  ·  120 entries", canSync: true, isUpdating: false,
                      subscriptionInfo: { upload: 1073741824, download: 3221225472, total: 10737418240, expire: 0 } },
                    { name: "Local file", info: "1 Months Ago", canSync: false, isUpdating: true }
                ], "Proxy providers").concat(DialogLayout.buildSectionRows([
                    { name: "Ad block rules", info: "Just  ·  48213 entries", canSync: true, isUpdating: false }
                ], "Rule providers"))
                rowDelegate: ProviderItem { width: providers.width; provider: value }
            }
        }
    }
}
