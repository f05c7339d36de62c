// The order list with the payment sheet of its pending order open.
import QtQuick

Orders { sheet: true }
