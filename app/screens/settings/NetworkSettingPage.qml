// The network and VPN settings: System (system proxy, bypass list) and Options (TUN, stack,
// route mode, and the route list unless the mode is bypassPrivate). Reset, in the page's frame,
// restores the default VpnProps and TUN record.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Item {
    id: page
    objectName: "networkSettingPage"

    function installReset() {
        const frame = PageFrame.commonScaffoldStateOf(page)
        if (frame) frame.afterNextFrame(() => frame.setPageActions([resetNetwork]))
    }
    Component.onCompleted: installReset()

    SettingRowField { id: routeMode; field: "network.routeMode" }

    SectionListView {
        anchors.fill: parent
        entries: DialogLayout.buildSectionRows(["systemProxy", "bypassDomain"], Texts.system)
                 .concat(DialogLayout.buildSectionRows(
                     routeMode.value === "bypassPrivate" ? ["tun", "stackMode", "routeMode"]
                                                         : ["tun", "stackMode", "routeMode", "routeAddress"],
                     Texts.options))
        rowDelegate: Loader {
            width: page.width
            sourceComponent: ({ systemProxy: systemProxyRow, bypassDomain: bypassDomainRow, tun: tunRow,
                                stackMode: stackModeRow, routeMode: routeModeRow,
                                routeAddress: routeAddressRow })[value]
        }
    }

    Component { id: systemProxyRow; SystemProxyRow {} }
    Component { id: bypassDomainRow; BypassDomainRow { onEditorClosed: page.installReset() } }
    Component { id: tunRow; TunRow {} }
    Component { id: stackModeRow; StackModeRow {} }
    Component { id: routeModeRow; RouteModeRow {} }
    Component { id: routeAddressRow; RouteAddressRow {} }
    Component {
        id: resetNetwork
        ResetAction { objectName: "networkResetAction"; reset: () => NetworkSettingActions.resetNetwork() }
    }
}
