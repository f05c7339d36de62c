// The tab style: one tab per shown group over swipeable group pages that stay alive; a picker
// button over the bar's end while the tabs overflow; "No proxies" without groups.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Item {
    id: view
    required property ProxiesModel proxies
    objectName: "proxiesTabView"
    readonly property bool overflow: bar.contentWidth > width - 32 + 1
    readonly property alias currentIndex: bar.currentIndex
    property var sheetOpener: Sheets.showSheet

    function moveTo(index) {
        if (index >= 0 && index < bar.count)
            bar.currentIndex = index
    }
    // Tabs and pages are made per position: names that change at an equal count keep the
    // index and its pages.
    readonly property int count: proxies.groupNames.length
    Connections {
        target: view.proxies
        function onTabsRebuilt() { Qt.callLater(() => view.moveTo(view.proxies.startIndex)) }
    }
    Component.onCompleted: moveTo(proxies.startIndex)

    Text {
        objectName: "nullProxies"
        visible: view.proxies.groupNames.length === 0
        anchors.centerIn: parent
        text: Texts.nullProxies || "No proxies"
        font.family: Theme.titleMedium.family
        font.pixelSize: Theme.titleMedium.pixelSize
        font.weight: 700
        color: Theme.onSurface
    }

    Item {
        id: barArea
        visible: view.proxies.groupNames.length > 0
        width: parent.width
        height: bar.height
        TabBar {
            id: bar
            objectName: "proxiesTabBar"
            x: 16
            width: parent.width - 16 - (view.overflow ? 32 : 16)
            background: null
            onCurrentIndexChanged: if (currentIndex >= 0) view.proxies.recordCurrentTab(currentIndex)
            Repeater {
                model: view.count
                TabButton {
                    id: tab
                    required property int index
                    readonly property string groupName: view.proxies.groupNames[index] || ""
                    objectName: "tab_" + groupName
                    text: groupName
                    width: implicitWidth
                    leftPadding: 16
                    rightPadding: 16
                    implicitHeight: 48
                    Accessible.name: groupName
                    Accessible.role: Accessible.PageTab
                    contentItem: Text {
                        text: tab.text
                        font: Theme.titleSmall
                        color: tab.checked ? Theme.primary : Theme.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Item {
                        Rectangle {
                            visible: tab.checked
                            anchors.bottom: parent.bottom
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: parent.width - 16
                            height: 3
                            radius: 1.5
                            color: Theme.primary
                        }
                    }
                }
            }
        }
        Rectangle {
            visible: view.overflow
            anchors.right: parent.right
            width: 56
            height: parent.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Qt.alpha(Theme.surface, 0.1) }
                GradientStop { position: 0.1; color: Theme.surface }
                GradientStop { position: 1; color: Theme.surface }
            }
            FrameIconButton {
                objectName: "groupPickerButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                glyph: Icons.glyph(AppRoot.viewMode === "mobile" ? 0xE6B5 : 0xE6AE)
                accessibleName: Texts.proxyGroup || "Proxy group"
                onClicked: view.openPicker()
            }
        }
    }

    property var pickerSheet: null
    function openPicker() {
        pickerSheet = sheetOpener(view, Texts.proxyGroup || "Proxy group", picker, 380, false)
        return pickerSheet
    }
    Component {
        id: picker
        ProxyGroupPicker {
            proxies: view.proxies
            onChosen: (index) => {
                bar.currentIndex = index
            }
        }
    }

    SwipeView {
        id: pages
        objectName: "proxyGroupPages"
        visible: view.proxies.groupNames.length > 0
        y: barArea.height
        width: parent.width
        height: parent.height - y
        clip: true
        currentIndex: bar.currentIndex
        onCurrentIndexChanged: bar.currentIndex = currentIndex
        // A resize keeps the current page in place.
        onWidthChanged: contentItem.positionViewAtIndex(currentIndex, ListView.Beginning)
        Repeater {
            model: view.count
            ProxyGroupGrid {
                required property int index
                width: pages.width
                height: pages.height
                proxies: view.proxies
                groupName: view.proxies.groupNames[index] || ""
            }
        }
    }
}
